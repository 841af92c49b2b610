// Documents through the client against a loopback peer answering canned
// replies: bulk inserts of 1,000-document batches, and cursor reads of ten
// 1,000-document batches; next to the raw HTTP client moving the same bytes
// in the same run (ratio client/raw: the median of five rounds that
// alternate which of the two goes first, with the rounds' range), and next
// to the physical references of
// the same run: loopback TCP moving the same bytes, and simdjson reading the
// same bytes (ratios client throughput / reference throughput).
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bench/loopback.h"
#include "bench/rounds.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/allocator.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

constexpr int kDocs = 1000;
constexpr int kBatches = 10;

// A stored document as the server returns it: its identity members first.
std::string Doc(int i) {
  return fmt::format(R"({{"_key":"k{}","_id":"c/k{}","_rev":"_r{}","name":"customer {}","total":{}.50,"items":[1,2,3],)"
                     R"("address":{{"city":"Lisbon","zip":"1000-001"}},"note":"{}"}})",
                     i, i, i, i, i, std::string(120, 'x'));
}

struct Fixture {
  std::unique_ptr<FakePeer> peer;
  std::shared_ptr<httpclient::Transport> transport;
  std::shared_ptr<Collection> coll;
  std::shared_ptr<Database> db;
  std::string bulk_body;   // 1,000 documents
  std::string batch;       // 1,000 documents as a cursor batch
  std::atomic<int> served{0};

  Fixture() {
    peer = std::move(*FakePeer::Start({.record = false}));
    bulk_body = "[";
    std::string results = "[";
    batch = "[";
    for (int i = 0; i < kDocs; ++i) {
      if (i) {
        bulk_body += ',';
        results += ',';
        batch += ',';
      }
      bulk_body += Doc(i);
      batch += Doc(i);
      results += fmt::format(R"({{"_id":"c/k{}","_key":"k{}","_rev":"_r{}"}})", i, i, i);
    }
    bulk_body += "]";
    batch += "]";
    results += "]";
    peer->On("POST", "/_db/b/_api/document/c", Answer::JSON(202, results));
    peer->On("POST", "/_db/b/_api/cursor",
             Answer::JSON(201, R"({"id":"c1","hasMore":true,"count":10000,"result":)" + batch + "}"));
    // Shared, not captured by value: the peer copies its handler for every
    // request, which would add two copies of a batch to both sides' times.
    auto more = std::make_shared<const std::string>(R"({"id":"c1","hasMore":true,"result":)" + batch + "}");
    auto last = std::make_shared<const std::string>(R"({"id":"c1","hasMore":false,"result":)" + batch + "}");
    peer->Handle("POST", "/_db/b/_api/cursor/c1", [this, more, last](const httpclient::testing::Recorded&) {
      return Answer::JSON(200, ++served % (kBatches - 1) != 0 ? *more : *last);
    });
    peer->On("DELETE", "/_db/b/_api/cursor/c1", Answer::JSON(202, "{}"));
    transport = *httpclient::Transport::New({});
    auto endpoints = *quorvex::v2::connection::NewMaglevHashEndpoints({peer->URL()}, quorvex::v2::connection::RequestDBNameValueExtractor);
    auto client = NewClient(*quorvex::v2::connection::NewHttpConnection({.Endpoint = endpoints, .Transport = transport}));
    db = std::make_shared<Database>(client, "b");
    coll = std::make_shared<Collection>(db, "c", quorvex::v2::connection::Modifiers{});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

size_t RawPost(Fixture& f, const std::string& path, std::shared_ptr<const std::string> body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = f.peer->URL() + path;
  req.body = std::move(body);
  auto r = f.transport->Do(Context::Background(), req);
  return r ? r->body.size() : 0;
}

bool RawBulk(Fixture& f) {
  return RawPost(f, "/_db/b/_api/document/c", std::make_shared<const std::string>(f.bulk_body)) > 0;
}

// With `failures_only`, as the synchronization writes: the answer is asked
// only for the documents that failed, no record made for the others.
bool ClientBulk(Fixture& f, bool failures_only) {
  // Built once into one buffer with room for the line feed the encoder adds,
  // as a caller assembling a batch does: the reference copies it once too.
  std::string body;
  body.reserve(f.bulk_body.size() + 1);
  body = f.bulk_body;
  auto reader = f.coll->CreateDocuments(Context::Background(), quorvex::v2::connection::BodyValue::RawJSON(std::move(body)));
  if (!reader) return false;
  if (failures_only) {
    auto failed = (*reader)->NextError();
    return shared::IsNoMoreDocuments(failed.Err) && failed.Index == static_cast<size_t>(kDocs);
  }
  int n = 0;
  while (true) {
    auto r = (*reader)->Read();
    if (shared::IsNoMoreDocuments(r.error)) break;
    if (r.error) return false;
    ++n;
  }
  return n == kDocs;
}

bool RawCursor(Fixture& f) {
  f.served = 0;
  if (!RawPost(f, "/_db/b/_api/cursor", std::make_shared<const std::string>(R"({"query":"FOR d IN c RETURN d"})"))) {
    return false;
  }
  for (int i = 1; i < kBatches; ++i) {
    if (!RawPost(f, "/_db/b/_api/cursor/c1", nullptr)) return false;
  }
  return true;
}

bool ClientCursor(Fixture& f) {
  f.served = 0;
  const Context ctx = Context::Background();
  auto cursor = f.db->Query(ctx, "FOR d IN c RETURN d", nullptr);
  if (!cursor) return false;
  std::string raw;
  const auto target = quorvex::v2::connection::IntoRawJSON(raw);
  int n = 0;
  while ((*cursor)->HasMore()) {
    if (!(*cursor)->ReadDocument(ctx, target)) return false;
    ++n;
  }
  return n == kDocs * kBatches;
}

// The client against the raw HTTP client on the same bytes, in rounds that
// alternate which of the two runs first: the median of the rounds' ratios
// (raw time / client time) and their range. Returns the median client time
// of one round.
template <class Client, class Raw>
double RatioToRaw(benchmark::State& state, int per_round, Client&& client, Raw&& raw) {
  const bench::Alternated rounds = bench::AlternateRounds(5, per_round, client, raw);
  state.counters["ratio_to_raw"] = rounds.ratio.median;
  state.counters["ratio_to_raw_min"] = rounds.ratio.low;
  state.counters["ratio_to_raw_max"] = rounds.ratio.high;
  return rounds.measured_seconds;
}

// Seconds for simdjson On-Demand to read every document's "_key" out of
// `body` (a JSON array), `times` times.
double SimdjsonSeconds(const std::string& body, int times) {
  simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  size_t keys = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) {
    auto doc = parser.iterate(padded);
    for (auto element : doc.get_array()) {
      std::string_view key;
      if (!element.get_object()["_key"].get_string().get(key)) keys += key.size();
    }
  }
  benchmark::DoNotOptimize(keys);
  return bench::SecondsSince(start);
}

// The physical references next to a client's figure: its throughput over
// loopback TCP's and over simdjson's on the same bytes.
void PhysicalReferences(benchmark::State& state, double client_seconds, size_t bytes, const std::string& json,
                        int json_times) {
  if (double tcp = bench::LoopbackTCPSeconds(bytes); tcp > 0) state.counters["ratio_to_tcp"] = tcp / client_seconds;
  state.counters["ratio_to_simdjson"] = SimdjsonSeconds(json, json_times) / client_seconds;
}

// Arg 0: the raw HTTP client; 1: the client, every result read; 2: the
// client asked only for failures.
void BM_BulkInsert1000(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t mode = state.range(0);
  const bool raw = mode == 0;
  for (auto _ : state) {
    if (!(raw ? RawBulk(f) : ClientBulk(f, mode == 2))) state.SkipWithError("bulk insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bulk_body.size()));
  state.SetLabel(raw ? "raw HTTP client" : mode == 1 ? "client, every result" : "client, failures only");
  if (!raw) {
    double client = RatioToRaw(state, 50, [&] { ClientBulk(f, mode == 2); }, [&] { RawBulk(f); });
    PhysicalReferences(state, client, 50 * f.bulk_body.size(), f.bulk_body, 50);
  }
}
BENCHMARK(BM_BulkInsert1000)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CursorRead10x1000(benchmark::State& state) {
  Fixture& f = Shared();
  const bool raw = state.range(0) == 0;
  for (auto _ : state) {
    if (!(raw ? RawCursor(f) : ClientCursor(f))) state.SkipWithError("cursor read failed");
  }
  state.SetItemsProcessed(state.iterations() * kDocs * kBatches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.batch.size() * kBatches));
  state.SetLabel(raw ? "raw HTTP client" : "client");
  if (!raw) {
    double client = RatioToRaw(state, 10, [&] { ClientCursor(f); }, [&] { RawCursor(f); });
    PhysicalReferences(state, client, 10 * kBatches * f.batch.size(), f.batch, 10 * kBatches);
  }
}
BENCHMARK(BM_CursorRead10x1000)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb

// The allocator as the program sets it at start (a setting GLIBC_TUNABLES names
// stands; a deployment's also has glibc.malloc.tcache_count=256): every answer
// body is a fresh buffer of its size, and how its pages are had decides much of
// the figure.
int main(int argc, char** argv) {
  std::printf("Allocator: %s\n", vivodareze::SetUpAllocator().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
