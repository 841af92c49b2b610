// The cluster emulator and its load tool, started as a user starts them.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/httpclient/transport.h"
#include "platform/json/value.h"
#include "testing/child.h"

namespace {

using ::testing::HasSubstr;
using vivodareze::testing::Child;
using vivodareze::testing::kLimit;
namespace json = vivodareze::json;
namespace httpclient = vivodareze::httpclient;

// Requests to the emulator as its root user (empty password).
class Http {
 public:
  Http() {
    httpclient::TransportOptions t;
    t.connect_timeout = std::chrono::seconds(5);
    transport_ = *httpclient::Transport::New(t);
  }

  // The answer's status and body; status 0 when no answer came.
  std::pair<int, std::string> Do(const std::string& method, const std::string& url) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers.push_back({"Authorization", "Basic " + vivodareze::base64::Encode("root:")});
    auto ctx = vivodareze::WithTimeout(vivodareze::Context::Background(), std::chrono::seconds(10));
    auto r = transport_->Do(ctx.ctx, req);
    // A failure without an answer becomes status 0 with the error's text as the body; the loop
    // that waits for the killed server to fall silent relies on this.
    if (!r) return {0, r.error().Text()};
    return {r->status, r->body};
  }

  // A member of a JSON answer as text ("" when missing).
  std::string Member(const std::string& method, const std::string& url, const std::string& name) {
    auto [status, body] = Do(method, url);
    // Parsed values are views into the text, so body has to live until the return below has copied
    // the member out.
    auto v = json::Parse(body);
    const json::Value* m = v && v->kind() == json::Kind::kObject ? v->Find(name) : nullptr;
    if (m == nullptr) return "";
    // A string comes back without its quotes, anything else as its JSON text, so a count of 12
    // gives "12", ready for std::stoull.
    return m->kind() == json::Kind::kString ? m->string() : std::string(m->raw());
  }

 private:
  std::shared_ptr<httpclient::Transport> transport_;
};

// A started emulator and the endpoints it printed.
struct Emulator {
  explicit Emulator(int dbservers)
      : child(VZ_EMULATOR_BINARY, {"--agents=1", "--coordinators=1", "--dbservers=" + std::to_string(dbservers)}) {}

  // The URL of a server of a role ("coordinators", "dbservers"); "" until
  // the endpoints were printed.
  std::string Url(const char* role, size_t i) {
    if (!child.WaitForOutput("\n")) return "";
    auto v = json::Parse(child.out().substr(0, child.out().find('\n')));
    const json::Value* list = v && v->kind() == json::Kind::kObject ? v->Find(role) : nullptr;
    return list != nullptr && list->items().size() > i ? list->items()[i].string() : "";
  }

  // Stops it by signal: status 0.
  std::optional<int> Stop() {
    // Without an exit status the result is empty, which is not equal to 0 and so fails the tests'
    // check.
    child.Signal(SIGINT);
    return child.Wait();
  }

  Child child;
};

// Reads a counter from the load tool's summary. A missing one gives the largest uint64_t instead
// of 0, so the check for no failed requests cannot pass on an absent member.
uint64_t Number(const json::Value& v, const char* name) {
  const json::Value* m = v.Find(name);
  return m == nullptr ? ~uint64_t{0} : std::stoull(std::string(m->raw()));
}

TEST(EmulatorLoad, DocumentsRefusedForAKilledDBServerAreReportedAsFailedAndTheTotalsMatch) {
  // Two DB servers, so that one is left to take documents after the other is killed: the test
  // needs both failed and inserted documents.
  Emulator emulator(2);
  std::string coordinator = emulator.Url("coordinators", 0), dbserver = emulator.Url("dbservers", 1);
  ASSERT_FALSE(dbserver.empty()) << emulator.child.out() << emulator.child.err();
  Http http;

  // Shards go to the DB servers in turn, so the killed one leads shards of
  // both collections, and with one copy nobody takes them over.
  std::string id = http.Member("GET", dbserver + "/_admin/server/id", "id");
  // Stops here if no ID came, since the kill and restart URLs are built from it.
  ASSERT_THAT(id, ::testing::StartsWith("PRMR-"));
  ASSERT_EQ(http.Do("PUT", coordinator + "/_emulator/servers/" + id + "/kill").first, 200);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Waits until the server is silent, not just until the kill is acknowledged; any HTTP status,
  // even an error, counts as alive. Load started too early might meet no refusals.
  while (http.Do("GET", dbserver + "/_api/version").first != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DB server still answers";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Child load(VZ_LOAD_BINARY, {"--endpoints=" + coordinator, "--collections=orders,customers", "--batch=20",
                              "--rate=4000", "--duration=2"});
  // Status 2 goes with a run that finished with refused documents; the next test expects 1 for a
  // run that cannot begin.
  EXPECT_EQ(load.Wait(), 2) << load.err();
  EXPECT_THAT(load.err(), HasSubstr("first error: document load-"));
  EXPECT_THAT(load.err(), HasSubstr("the shard's leader is not available (error 1496)"));
  auto summary = json::Parse(load.out());
  ASSERT_TRUE(summary) << load.out();
  uint64_t inserted = Number(*summary, "inserted"), removed = Number(*summary, "removed");
  EXPECT_GT(Number(*summary, "failed"), 0u) << load.out();
  // Refusals are counted per document: the batches themselves were answered, so no request counts
  // as failed.
  EXPECT_EQ(Number(*summary, "failedRequests"), 0u) << load.out();
  EXPECT_GT(inserted, 0u) << load.out();
  EXPECT_THAT(summary->Find("firstError")->string(), HasSubstr("error 1496"));

  // The killed server leads shards of both collections, so it is brought back before they are
  // counted.
  ASSERT_EQ(http.Do("PUT", coordinator + "/_emulator/servers/" + id + "/restart").first, 200);
  uint64_t stored = 0;
  for (const char* c : {"orders", "customers"}) {
    std::string count = http.Member("GET", coordinator + "/_api/collection/" + c + "/count", "count");
    ASSERT_FALSE(count.empty()) << c;
    stored += std::stoull(count);
  }
  // With 500 inserted and 40 removed, the two collections must hold 460 together. Refused
  // documents counted as inserted would make the right side too large.
  EXPECT_EQ(stored, inserted - removed) << load.out();

  EXPECT_EQ(emulator.Stop(), 0) << emulator.child.err();
}

TEST(EmulatorLoad, NoCreateOnAMissingCollectionSaysWhy) {
  Emulator emulator(1);
  std::string coordinator = emulator.Url("coordinators", 0);
  ASSERT_FALSE(coordinator.empty()) << emulator.child.out() << emulator.child.err();

  Child load(VZ_LOAD_BINARY, {"--endpoints=" + coordinator, "--collections=orders", "--no-create", "--duration=1"});
  EXPECT_EQ(load.Wait(), 1);
  EXPECT_THAT(load.err(), HasSubstr("collection orders not found in database _system"));
  EXPECT_THAT(load.err(), HasSubstr("--no-create"));
  // Standard output is kept for the summary, and a run that did not start has none.
  EXPECT_EQ(load.out(), "");

  EXPECT_EQ(emulator.Stop(), 0) << emulator.child.err();
}

}  // namespace
