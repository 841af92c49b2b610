// The replication calls against a database server that never stops talking:
// an endless WAL tail, an endless array of documents or keys, one endless
// element. Each call must end with a clear error after reading no more than
// its bound, so that the memory it can hold is that bound (the peer counts
// what it managed to send; the client cannot hold more than it received).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "pkg/sorveldb/inventory.h"
#include "pkg/sorveldb/replication.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"

namespace vivodareze::sorveldb {
namespace {

namespace conn = ::vivodareze::quorvex::v2::connection;
namespace fakepeer = ::vivodareze::httpclient::testing;

constexpr int64_t kMaxDocument = 65536;
constexpr int64_t kMaxInventory = int64_t{1} << 20;
// What the client side may have taken in past its bound before it closed:
// the transport's stream buffer and the kernel's socket buffers on loopback.
constexpr int64_t kInFlight = int64_t{16} << 20;

std::shared_ptr<Replication> Connect(const std::string& url) {
  auto endpoints = conn::NewMaglevHashEndpoints({url}, conn::RequestDBNameValueExtractor);
  EXPECT_TRUE(endpoints);
  auto c = conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", ""), .Endpoint = *endpoints});
  EXPECT_TRUE(c);
  return NewReplication(*c, {.max_document_bytes = kMaxDocument, .max_inventory_bytes = kMaxInventory});
}

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// An answer whose body is `head` and then `repeat` for ever.
fakepeer::Answer Endless(std::string head, std::string repeat, std::atomic<int64_t>& sent) {
  fakepeer::Answer a;
  a.headers = {{"Content-Type", "application/json"},
               {"x-sorvel-replication-lastscanned", "1"},
               {"x-sorvel-replication-frompresent", "true"}};
  a.stream = [head = std::move(head), repeat = std::move(repeat), &sent, first = true](std::string& piece) mutable {
    if (first) piece = head;
    first = false;
    while (piece.size() < 64 * 1024) piece += repeat;
    sent += static_cast<int64_t>(piece.size());
    return true;
  };
  return a;
}

TEST(ReplicationAgainstAnEndlessServer, EndsEachCallAtItsBoundWithAClearError) {
  constexpr int kChunk = 10 * kMaxDocument;
  const std::string event = R"({"tick":"5","type":2300,"db":"d","cuid":"c","tid":"0","data":{"_key":"k"}})"
                            "\n";
  struct Case {
    std::string name;
    std::string method, path;
    std::string head, repeat;
    std::function<Error(Replication&, const Context&)> call;
    int64_t bound;          // what the call may read
    std::string error;      // part of the error text
  };
  const std::vector<Case> cases = {
      {"endless WAL tail", "GET", "/_db/d/_api/wal/tail", "", event,
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.WALTailEach(ctx, 1, "d", Tick("1"), Tick(), kChunk, [](LoggerEvent&&) { return Ok(); }));
       },
       WALTailAnswerLimit(kChunk), "WAL tail answer longer than"},
      {"collected WAL tail", "GET", "/_db/d/_api/wal/tail", "", event,
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.WALTail(ctx, 1, "d", Tick("1"), Tick(), kChunk));
       },
       WALTailAnswerLimit(kChunk), "WAL tail answer longer than"},
      {"one endless WAL event", "GET", "/_db/d/_api/wal/tail", R"({"tick":"5","data":")", "xxxxxxxx",
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.WALTailEach(ctx, 1, "d", Tick("1"), Tick(), kChunk, [](LoggerEvent&&) { return Ok(); }));
       },
       WALTailAnswerLimit(kChunk), "longer than"},
      {"endless document array", "PUT", "/_db/d/_api/replication/keys/7", "[", R"({"_key":"k","v":1},)",
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.Documents(ctx, "d", "7", 100, "a", 0, {0, 1, 2, 3}, -1));
       },
       4 * (2 * kMaxDocument + 2) + (64 << 10), "more than 4 elements"},
      {"one endless document", "PUT", "/_db/d/_api/replication/keys/7", R"([{"_key":")", "xxxxxxxx",
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.Documents(ctx, "d", "7", 100, "a", 0, {0, 1, 2, 3}, -1));
       },
       2 * kMaxDocument, "array element longer than 131072 bytes"},
      {"endless key array", "PUT", "/_db/d/_api/replication/keys/7", "[", R"(["k","_abc"],)",
       [](Replication& r, const Context& ctx) { return ErrOf(r.Keys(ctx, "d", "7", 1000, "a", 0)); },
       1000 * (2048 + 2) + (64 << 10), "more than 1000 elements"},
      {"endless inventory", "GET", "/_db/d/_api/replication/inventory", R"({"collections":[)",
       R"({"parameters":{"name":"c","shards":{"s1":["A"]}}},)",
       [](Replication& r, const Context& ctx) { return ErrOf(r.DatabaseInventoryEx(ctx, "d")); }, kMaxInventory,
       "response body too large"},
      {"endless blanks between documents", "PUT", "/_db/d/_api/replication/keys/7", "[1", ",    ",
       [](Replication& r, const Context& ctx) {
         return ErrOf(r.Documents(ctx, "d", "7", 100, "a", 0, {0, 1}, -1));
       },
       2 * (2 * kMaxDocument + 2) + (64 << 10), "answer longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = fakepeer::FakePeer::Start();
    ASSERT_TRUE(peer);
    std::atomic<int64_t> sent{0};
    (*peer)->On(c.method, c.path, Endless(c.head, c.repeat, sent));
    auto repl = Connect((*peer)->URL());
    // Far more time than a bounded read needs; without a bound the call
    // would run into it.
    CancelScope limit(WithTimeout(Context::Background(), std::chrono::seconds(60)));
    auto started = std::chrono::steady_clock::now();
    Error err = c.call(*repl, limit.ctx());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_FALSE(limit.ctx().IsDone()) << "ended by the deadline, not by the bound";
    EXPECT_LT(took, std::chrono::seconds(30));
    (*peer)->Stop();
    EXPECT_LT(sent.load(), c.bound + kInFlight) << "read past the bound";
  }
}

// The bounds leave sound answers alone: a WAL answer of the size asked for,
// with its last event passing it, and documents right at the largest size.
TEST(ReplicationAgainstAnEndlessServer, SoundAnswersAtTheBoundsAreRead) {
  auto peer = fakepeer::FakePeer::Start();
  ASSERT_TRUE(peer);
  constexpr int kChunk = 10 * kMaxDocument;
  std::string tail;
  int events = 0;
  while (tail.size() <= static_cast<size_t>(kChunk)) {
    tail += R"({"tick":")" + std::to_string(++events) + R"(","type":2300,"data":{"_key":"k","v":")" +
            std::string(kMaxDocument - 40, 'x') + "\"}}\n";
  }
  fakepeer::Answer wal = fakepeer::Answer::JSON(200, tail);
  wal.headers.push_back({"x-sorvel-replication-lastscanned", "9"});
  wal.headers.push_back({"x-sorvel-replication-frompresent", "true"});
  (*peer)->On("GET", "/_db/d/_api/wal/tail", wal);
  std::string big = R"({"_key":"k","v":")" + std::string(kMaxDocument - 20, 'y') + "\"}";
  (*peer)->On("PUT", "/_db/d/_api/replication/keys/7", fakepeer::Answer::JSON(200, "[" + big + "," + big + "]"));

  auto repl = Connect((*peer)->URL());
  auto got = repl->WALTail(Context::Background(), 1, "d", Tick("1"), Tick(), kChunk);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(static_cast<int>(got->Events.size()), events);
  auto docs = repl->Documents(Context::Background(), "d", "7", 100, "a", 0, {0, 1}, -1);
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1], big);
}

// An inventory just below its cap is read whole and decoded collection by
// collection.
TEST(ReplicationAgainstAnEndlessServer, AnInventoryBelowItsCapIsRead) {
  auto peer = fakepeer::FakePeer::Start();
  ASSERT_TRUE(peer);
  const std::string collection = R"({"parameters":{"name":"c","shards":{"s1":["A"]}},"planVersion":3})";
  std::string inventory = R"({"collections":[)";
  size_t count = 0;
  while (inventory.size() + collection.size() + 64 < static_cast<size_t>(kMaxInventory)) {
    if (count++ > 0) inventory += ',';
    inventory += collection;
  }
  inventory += R"(],"state":"unused","tick":"77"})";
  (*peer)->On("GET", "/_db/d/_api/replication/inventory", fakepeer::Answer::JSON(200, inventory));

  auto repl = Connect((*peer)->URL());
  auto text = repl->DatabaseInventoryEx(Context::Background(), "d");
  ASSERT_TRUE(text) << text.error().Text();
  auto inv = ReadDatabaseInventory(*text);
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_EQ(inv->Collections.size(), count);
  EXPECT_EQ(inv->PlanVersion(), 3);
  EXPECT_EQ(inv->Tick, "77");
}

}  // namespace
}  // namespace vivodareze::sorveldb
