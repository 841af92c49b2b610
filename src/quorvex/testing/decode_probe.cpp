// vz-quorvex-decode-probe: what the first-generation client's process takes
// at its peak while it reads one hostile or huge answer from a peer in the
// same process, measured as the whole process's peak resident memory (the
// answer received included). A one-off measure for an optimised build, not
// a test: the tests bound the decode's heap in the test build.
//
//   vz-quorvex-decode-probe cursor MIB   a cursor answer of MIB MiB read document by document
//   vz-quorvex-decode-probe agency MIB   an agency read answered with MIB MiB of `"",`
//   vz-quorvex-decode-probe tiny MIB     an agency tree of distinct tiny members read into a map
//
// Prints one line: the probe, the answer's size, the outcome, the peak
// resident memory before and after the read, and the seconds it took.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/record/fields.h"
#include "quorvex/agency/agency.h"
#include "quorvex/client.h"
#include "quorvex/codec.h"
#include "quorvex/cursor.h"
#include "quorvex/database.h"
#include "quorvex/errors.h"
#include "quorvex/http/connection.h"

using namespace vivodareze;
using httpclient::testing::Answer;

namespace {

int64_t PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A body of `total` bytes made of `head`, pieces of `unit` joined by ",",
// and `tail`, streamed in pieces of about 256 KiB.
Answer Streamed(int64_t total, std::string head, std::string unit, std::string tail) {
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.stream = [=, sent = int64_t{0}, i = int64_t{0}, done = false](std::string& piece) mutable {
    if (done) return false;
    piece.clear();
    if (sent == 0) piece = head;
    while (piece.size() < 256 * 1024 && sent + static_cast<int64_t>(piece.size()) < total) {
      if (i++ > 0) piece += ',';
      piece += fmt::format(fmt::runtime(unit), i);
    }
    sent += static_cast<int64_t>(piece.size());
    if (sent >= total) {
      piece += tail;
      done = true;
    }
    return true;
  };
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s cursor|agency|tiny MIB\n", argv[0]);
    return 2;
  }
  const std::string_view probe = argv[1];
  const int64_t total = std::atoll(argv[2]) << 20;
  auto peer = httpclient::testing::FakePeer::Start({.record = false});
  if (!peer) {
    std::fprintf(stderr, "%s\n", peer.error().Text().c_str());
    return 1;
  }
  (*peer)->On("GET", "/_db/d/_api/database/current",
              Answer::JSON(200, R"({"result":{"name":"d","id":"1","path":"","isSystem":false}})"));
  Answer cursor = Streamed(total, R"({"id":"","count":0,"hasMore":false,"result":[)",
                           R"({{"_key":"k{}","_rev":"_r","value":"abcdefghijklmnopqrstuvwxyz0123456789"}})", "]}");
  cursor.status = 201;
  (*peer)->On("POST", "/_db/d/_api/cursor", std::move(cursor));
  if (probe == "agency") {
    (*peer)->On("POST", "/_api/agency/read", Streamed(total, "[", R"("")", "]"));
  } else {
    (*peer)->On("POST", "/_api/agency/read", Streamed(total, R"([{"a":{"b":{)", R"("k{}":"")", "}}}]"));
  }
  auto conn = quorvex::http::NewConnection({.Endpoints = {(*peer)->URL()}});
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Text().c_str());
    return 1;
  }
  const int64_t before = PeakRSSKiB();
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  const Context ctx = Context::Background();
  if (probe == "cursor") {
    auto client = quorvex::NewClient({.Connection = *conn});
    auto db = client ? (*client)->Database(ctx, "d") : Result<quorvex::DatabasePtr>(Failure(client.error()));
    auto cursor = db ? (*db)->Query(ctx, "FOR d IN c RETURN d", {}) : Result<quorvex::CursorPtr>(Failure(db.error()));
    if (!cursor) {
      outcome = cursor.error().Text();
    } else {
      int64_t docs = 0;
      for (;;) {
        record::RawJSON doc;
        auto read = (*cursor)->ReadDocument(ctx, quorvex::TargetOf(&doc));
        if (!read) {
          if (!quorvex::IsNoMoreDocuments(read.error())) outcome = read.error().Text();
          break;
        }
        ++docs;
      }
      if (outcome.empty()) outcome = fmt::format("{} documents", docs);
    }
  } else {
    auto agency = quorvex::agency::NewAgency(*conn);
    std::map<std::string, record::RawJSON> members;
    auto read = agency->ReadKey(ctx, {"a", "b"}, quorvex::TargetOf(&members));
    outcome = read ? fmt::format("{} members", members.size()) : read.error().Text().substr(0, 160);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*peer)->Stop();
  std::printf("%s %lld MiB: %s; peak RSS %.1f MiB before, %.1f MiB after; %.1f s\n", std::string(probe).c_str(),
              static_cast<long long>(total >> 20), outcome.c_str(), before / 1024.0, PeakRSSKiB() / 1024.0, seconds);
  return 0;
}
