// The replication interface against the emulated cluster (batches, key
// exchanges, the WAL tail) and against a scripted peer where the answer
// itself is the subject (missing headers, keep-alive cadence, a long stream).
#include "pkg/sorveldb/replication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/restorer.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {
namespace {

namespace conn = ::vivodareze::quorvex::v2::connection;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;
namespace fakepeer = ::vivodareze::httpclient::testing;

// Checks with EXPECT, since gtest's ASSERT macros return nothing from the enclosing function and
// so cannot be used in one that returns a value. The emulated cluster is reached with its root
// password, the scripted peer with an empty one.
std::shared_ptr<conn::Connection> Connect(const std::vector<std::string>& urls, const std::string& password) {
  auto endpoints = conn::NewMaglevHashEndpoints(urls, conn::RequestDBNameValueExtractor);
  EXPECT_TRUE(endpoints) << endpoints.error().Text();
  auto c = conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", password), .Endpoint = *endpoints});
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Takes off trailing newlines and spaces, so a comparison of a sent body does not depend on how
// the JSON writer ends its output.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls until the condition holds (bounded, generous).
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps the limit right when the wall clock is adjusted during a test.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return f();
}

// A cluster with one single-shard collection of 10,000 documents, and the
// replication API of the shard's leader.
class ShardFixture : public ::testing::Test {
 protected:
  // Must stay a multiple of 1000: SetUp inserts kDocs / 1000 full blocks, and a remainder would
  // never be written.
  static constexpr int kDocs = 10'000;

  // A fatal failure here keeps the test body from running, so the tests can use the members
  // without checking them again. The documents are written before the shard is looked up, and
  // nothing is written afterwards, which is why the last log event can be expected to be the last
  // document.
  void SetUp() override {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 2;
    // Small "docs" answers, so a chunk's documents need several requests.
    o.data.docs_max_bytes = 2000;
    auto c = emulator::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    auto client = v2::NewClient(Connect(cluster_->endpoints().coordinators, o.root_password));
    auto db = client->Database(ctx_, "_system");
    ASSERT_TRUE(db) << db.error().Text();
    v2::CreateCollectionProperties props;
    // With one shard, each document sits behind the same leader, and a single key exchange or log
    // can be held against kDocs.
    props.NumberOfShards = 1;
    auto coll = (*db)->CreateCollectionWithOptions(ctx_, "docs", &props, nullptr);
    ASSERT_TRUE(coll) << coll.error().Text();
    coll_ = *coll;
    for (int b = 0; b < kDocs / 1000; b++) {
      std::string docs = "[";
      for (int i = 0; i < 1000; i++) {
        if (i) docs += ',';
        // The number is padded to five digits so that byte order of the keys equals numeric order:
        // b = 3 and i = 7 give "k03007" with n 3007. The chunk borders and the ordering checks
        // below depend on this.
        docs += fmt::format(R"({{"_key":"k{:05}","n":{}}})", b * 1000 + i, b * 1000 + i);
      }
      docs += "]";
      auto reader = (*coll)->CreateDocuments(ctx_, conn::BodyValue::RawJSON(docs));
      ASSERT_TRUE(reader) << reader.error().Text();
      // Reads the answer to its end; the end shows as an error value, not as a successful read.
      while (!IsNoMoreDocuments((*reader)->Read().error)) {
      }
    }
    auto shards = cluster_->data().ShardsOf("_system", "docs");
    ASSERT_EQ(shards.size(), 1u);
    shard_ = shards[0];
    // The first server listed for the shard is taken as its leader. The replication calls go
    // straight to that server's URL, while the collection was created through the coordinators.
    auto leader = cluster_->data().GetShard(shard_)->servers[0];
    repl_ = NewReplication(Connect({cluster_->server(leader)->url}, o.root_password));
  }

  Context ctx_ = Context::Background();
  // Declared before repl_ and coll_, so it is destroyed after them: the handles that talk to the
  // cluster go first.
  std::unique_ptr<emulator::Cluster> cluster_;
  std::string shard_;
  std::shared_ptr<Replication> repl_;
  std::shared_ptr<v2::Collection> coll_;
};

// Walks a key exchange through its three levels: chunks of the shard, the key/revision pairs of a
// chunk, then the documents of those pairs. The batch is opened first because the exchange is
// created from it, and it is closed once the last document is read.
TEST_F(ShardFixture, KeyChunksKeysAndDocumentsByOffsetReadTheWholeShard) {
  auto batch = repl_->CreateBatch(ctx_, "_system", 7, std::chrono::seconds(300));
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_FALSE((*batch)->LastTick().empty());
  auto ke = CreateKeyExchange(ctx_, *batch, repl_, "_system", shard_);
  ASSERT_TRUE(ke) << ke.error().Text();
  EXPECT_EQ(ke->Count(), kDocs);

  constexpr int kChunkSize = 1000;
  auto chunks = ke->KeyChunks(ctx_, kChunkSize);
  ASSERT_TRUE(chunks) << chunks.error().Text();
  // 10,000 documents at up to 1000 a chunk need at least ten chunks; the server may cut smaller
  // ones.
  ASSERT_GE(chunks->size(), 10u);
  EXPECT_EQ(chunks->front().Low, "k00000");
  EXPECT_EQ(chunks->back().High, "k09999");

  int documents = 0, requests = 0, short_answers = 0;
  // Lives outside the loops, so the order is checked across answers and chunk borders too. It
  // starts empty, which sorts before the first key.
  std::string previous_key;
  for (size_t c = 0; c < chunks->size(); c++) {
    const KeysChunk& chunk = (*chunks)[c];
    auto keys = ke->Keys(ctx_, kChunkSize, chunk.Low, static_cast<int>(c));
    ASSERT_TRUE(keys) << keys.error().Text();
    ASSERT_FALSE(keys->empty());
    EXPECT_EQ(keys->front()[0], chunk.Low);
    // Asks for each key of the chunk by its position, 0 to n - 1. There must be as many positions
    // as pairs, or the call is refused, as the next test shows.
    std::vector<int> positions;
    for (size_t i = 0; i < keys->size(); i++) positions.push_back(static_cast<int>(i));
    int offset = 0;
    while (true) {
      // The keys and positions stay the same on each round; the offset alone moves the request
      // forward.
      auto got = ke->DocumentsByOffset(ctx_, *keys, kChunkSize, chunk.Low, static_cast<int>(c), positions, offset);
      ASSERT_TRUE(got) << got.error().Text();
      requests++;
      ASSERT_EQ(got->Documents.size(), got->KeyRevs.size());
      for (size_t i = 0; i < got->Documents.size(); i++) {
        // Each document belongs to the key/revision pair beside it.
        EXPECT_NE(got->Documents[i].find("\"_key\":\"" + got->KeyRevs[i][0] + "\""), std::string::npos);
        // Strictly greater, so a document delivered twice fails here just as one out of order
        // does.
        EXPECT_GT(got->KeyRevs[i][0], previous_key);
        previous_key = got->KeyRevs[i][0];
        documents++;
      }
      // Advances by what arrived, not by what was asked for. If the size limit cuts an answer
      // after 40 documents, the next request starts at offset 40 and nothing is skipped or
      // repeated.
      offset += static_cast<int>(got->Documents.size());
      if (got->Done) break;
      short_answers++;
    }
  }
  EXPECT_EQ(documents, kDocs);
  // Guards the test itself: without a cut answer, the resuming by offset would not have been
  // exercised.
  EXPECT_GT(short_answers, 0) << "the answer size limit was never met";
  ASSERT_TRUE((*batch)->Close(ctx_));
}

TEST_F(ShardFixture, DocumentsByOffsetRefusesMismatchedInput) {
  auto batch = repl_->CreateBatch(ctx_, "_system", 7, std::chrono::seconds(300));
  ASSERT_TRUE(batch);
  auto ke = CreateKeyExchange(ctx_, *batch, repl_, "_system", shard_);
  ASSERT_TRUE(ke);
  // Two key/revision pairs against one position. The expected text below is compared whole, so its
  // spelling has to match the message letter for letter.
  auto got = ke->DocumentsByOffset(ctx_, {{"k1", "r"}, {"k2", "r"}}, 1000, "k00000", 0, {0}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "indicies and key revs should have the same quantity, indicies: 1, key revs 2");
  // An unknown key exchange is a database error the predicates recognise.
  auto none = repl_->Documents(ctx_, "_system", "nope", 1000, "k", 0, {0}, -1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error())) << none.error().Text();
  // rfind with position 0 looks at the start of the string alone, which makes it a prefix test.
  EXPECT_EQ(none.error().Text().rfind("CallPut failed", 0), 0u);
  ASSERT_TRUE((*batch)->Close(ctx_));
}

TEST_F(ShardFixture, WALTailAnswers200With204AfterTheLastEvent) {
  auto leader = cluster_->data().GetShard(shard_)->servers[0];
  // Follow the log from the start until the server has nothing more.
  std::vector<LoggerEvent> events;
  // Starts before the first event. The empty end tick and the zero chunk size are both left out of
  // the query, as WALTailFollowHeaders checks.
  Tick from("0");
  WALTailHeaders last_headers;
  for (int fetches = 0;; fetches++) {
    // Bounds the loop, so a server that keeps announcing more fails the test instead of hanging
    // it.
    ASSERT_LT(fetches, 100);
    auto got = repl_->WALTail(ctx_, 7, "_system", from, Tick(), 0);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Headers.FromPresent);
    for (auto& e : got->Events) events.push_back(std::move(e));
    // Kept outside the loop because got ends with each round, and the last headers are compared
    // with the last event below.
    last_headers = got->Headers;
    // The next round starts from the header, not from the last event, so there is a position to go
    // on from even when an answer holds no events.
    from = Tick(std::to_string(got->Headers.LastScanned));
    if (!got->Headers.CheckMore) break;
  }
  // A lower bound, since the log may hold events other than the document inserts.
  ASSERT_GE(events.size(), static_cast<size_t>(kDocs));
  const LoggerEvent& last = events.back();
  EXPECT_EQ(last.DatabaseName, "_system");
  EXPECT_NE(last.Data.find("\"_key\":\"k09999\""), std::string::npos) << last.Data;
  auto tick = last.Tick.Parse();
  ASSERT_TRUE(tick);
  // Compared as numbers: the event carries its tick as text, the header is already parsed.
  EXPECT_EQ(last_headers.LastScanned, *tick);

  // Small chunks: the server says there is more.
  auto first = repl_->WALTail(ctx_, 7, "_system", Tick("0"), Tick(), 500);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Headers.CheckMore);
  EXPECT_LT(first->Events.size(), events.size());

  // Starting at the leader's current tick leaves nothing newer to send. That is a success with no
  // events and not an error, and the start still counts as present.
  auto none = repl_->WALTail(ctx_, 7, "_system", Tick(std::to_string(cluster_->data().CurrentTick(leader))), Tick(), 0);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Events.empty());
  EXPECT_TRUE(none->Headers.FromPresent);
  EXPECT_FALSE(none->Headers.CheckMore);

  auto missing = repl_->WALTail(ctx_, 7, "no-such-db", Tick("0"), Tick(), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsDatabaseNotFound(missing.error())) << missing.error().Text();
}

// The steps share one collection and build on each other: "fresh" is written here and removed
// further down, and the final truncation empties what remains.
TEST_F(ShardFixture, DefaultRestorerWritesReplacesAndRemoves) {
  DefaultRestorer r;
  // An existing key is replaced rather than refused.
  ASSERT_TRUE(r.RestoreDocument(ctx_, *coll_, "k00001", R"({"_key":"k00001","n":"new"})"));
  std::string raw;
  ASSERT_TRUE(coll_->ReadDocument(ctx_, "k00001", conn::IntoRawJSON(raw)));
  EXPECT_NE(raw.find("\"new\""), std::string::npos) << raw;
  ASSERT_TRUE(r.RestoreDocument(ctx_, *coll_, "fresh", R"({"_key":"fresh"})"));

  // The key list can stay empty because RestoreDocuments does not read it. The first two documents
  // are an overwrite and a plain insert; the third has a key with a space and a slash and is
  // refused. The reported index counts from zero, hence "document 2".
  auto bulk = r.RestoreDocuments(ctx_, *coll_, {},
                                 {R"({"_key":"k00002","n":1})", R"({"_key":"b1"})", R"({"_key":"bad key/"})"});
  ASSERT_FALSE(bulk);
  EXPECT_EQ(bulk.error().Text().rfind("failed to write document 2", 0), 0u) << bulk.error().Text();

  // Keys that do not exist do not fail a removal.
  ASSERT_TRUE(r.RemoveDocuments(ctx_, *coll_, {"k00003", "missing1", "missing2"}));
  ASSERT_TRUE(r.RemoveDocument(ctx_, *coll_, "missing3"));
  ASSERT_TRUE(r.RemoveDocument(ctx_, *coll_, "fresh"));
  // Shows that the existing key was removed although the two missing keys in the same call
  // reported errors.
  auto gone = coll_->ReadDocument(ctx_, "k00003", conn::IntoRawJSON(raw));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  ASSERT_TRUE(r.Truncate(ctx_, *coll_));
  EXPECT_EQ(*coll_->Count(ctx_), 0);
}

// Runs the header parsing alone, one scripted answer per case. Last-scanned and from-present are
// required, while a missing check-more reads as false. Booleans are accepted in short forms such
// as "F" and "1", but "yes" is refused.
TEST(Replication, WALTailFollowHeaders) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  auto repl = NewReplication(Connect({(*peer)->URL()}, ""));
  const std::string path = "/_db/d/_api/wal/tail";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // empty: success
    bool from_present = false, check_more = false;
  };
  const std::vector<Case> cases = {
      {{{"x-sorvel-replication-lastscanned", "12"}, {"x-sorvel-replication-frompresent", "true"}}, "", true, false},
      {{{"x-sorvel-replication-lastscanned", "12"},
        {"x-sorvel-replication-frompresent", "F"},
        {"x-sorvel-replication-checkmore", "1"}},
       "",
       false,
       true},
      {{{"x-sorvel-replication-frompresent", "true"}},
       "failed to parse 'x-sorvel-replication-lastscanned' header with value of \"\""},
      {{{"x-sorvel-replication-lastscanned", "12"}},
       "failed to parse 'x-sorvel-replication-frompresent' header with value of \"\""},
      {{{"x-sorvel-replication-lastscanned", "12"},
        {"x-sorvel-replication-frompresent", "true"},
        {"x-sorvel-replication-checkmore", "yes"}},
       "failed to parse 'x-sorvel-replication-checkmore' header with value of \"yes\""},
  };
  for (const Case& c : cases) {
    httpclient::testing::Answer a;
    // An answer without a body, so the outcome of each case rests on the headers.
    a.status = 204;
    a.headers = c.headers;
    (*peer)->On("GET", path, a);
    auto got = repl->WALTail(Context::Background(), 3, "d", Tick("5"), Tick(), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Headers.LastScanned, 12);
      EXPECT_EQ(got->Headers.FromPresent, c.from_present);
      EXPECT_EQ(got->Headers.CheckMore, c.check_more);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "getLoggerFollowHeaders failed: " + c.error);
    }
  }
  // Query parameters: empty ticks and a zero chunk size are left out.
  auto sent = (*peer)->RequestsTo("GET", path);
  ASSERT_FALSE(sent.empty());
  // The last case fails while its answer is read, so its request was sent and can be inspected
  // here. The start tick 5 and server id 3 are all that remain in the query.
  EXPECT_EQ(sent.back().Query(), "from=5&serverId=3");
}

// Proves that events are handed over while the answer is still being written, by comparing how far
// the producer had come when the first event arrived.
TEST(Replication, WALTailStreamsALongAnswerEventByEvent) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  constexpr int kEvents = 100'000;
  // Written by the peer's stream function and read by the event callback, which may run on
  // different threads.
  std::atomic<int> produced{0};
  httpclient::testing::Answer a;
  a.headers = {{"x-sorvel-replication-lastscanned", std::to_string(kEvents)},
               {"x-sorvel-replication-frompresent", "true"}};
  // Each call appends up to 100 lines and returns true; the call that finds the count at kEvents
  // returns false and ends the body. 100,000 events thus take 1000 pieces.
  a.stream = [&](std::string& piece) {
    int n = produced.load();
    if (n >= kEvents) return false;
    for (int i = n; i < n + 100 && i < kEvents; i++) {
      // The 2.50 is deliberate input: parsing and printing the number again could drop its
      // trailing zero, so the check on Data below shows that the bytes were kept.
      piece += fmt::format(R"({{"tick":"{}","type":2300,"db":"d","cuid":"c1","tid":"0","data":{{"_key":"k{}","v":[1,2.50,"x"]}}}})",
                           i + 1, i);
      piece += "\n";
    }
    produced.store(std::min(n + 100, kEvents));
    return true;
  };
  (*peer)->On("GET", "/_db/d/_api/wal/tail", a);
  auto repl = NewReplication(Connect({(*peer)->URL()}, ""));
  int seen = 0;
  // Stays -1 if no event arrives. That would pass the final comparison, but the check on seen
  // fails first.
  int produced_at_first = -1;
  auto headers = repl->WALTailEach(Context::Background(), 3, "d", Tick("0"), Tick(), 0, [&](LoggerEvent&& e) {
    if (seen == 0) produced_at_first = produced.load();
    seen++;
    // seen has already been raised for this event, so it equals the tick: the first line carries
    // tick 1 and key k0.
    if (e.Tick.String() != std::to_string(seen) || e.Type != 2300 || e.CollectionUID != "c1") {
      return Result<void>(Failure(Errorf("event {} read wrong", seen)));
    }
    // Checked on the final event, whose key is k99999, as the expected text is costly to build
    // 100,000 times.
    if (seen == kEvents && e.Data != fmt::format(R"({{"_key":"k{}","v":[1,2.50,"x"]}})", kEvents - 1)) {
      return Result<void>(Failure(New("data not handed over as received")));
    }
    return Ok();
  });
  ASSERT_TRUE(headers) << headers.error().Text();
  EXPECT_EQ(seen, kEvents);
  // The first event arrived while most of the answer was still unwritten:
  // the body is read as it streams, never held whole.
  EXPECT_LT(produced_at_first, kEvents / 2);
}

TEST(Replication, BatchKeepAliveAndClose) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->On("POST", "/_db/d/_api/replication/batch", httpclient::testing::Answer::JSON(200, R"({"id":"b1","lastTick":"42"})"));
  (*peer)->On("PUT", "/_db/d/_api/replication/batch/b1", httpclient::testing::Answer{.status = 204});
  (*peer)->On("DELETE", "/_db/d/_api/replication/batch/b1", httpclient::testing::Answer{.status = 204});
  auto repl = NewReplication(Connect({(*peer)->URL()}, ""));
  auto ctx = WithCancel(Context::Background());
  // A 3 s ttl: extended at once and then every second.
  auto batch = repl->CreateBatch(ctx.ctx, "d", 9, std::chrono::seconds(3));
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ((*batch)->BatchID(), "b1");
  EXPECT_EQ((*batch)->LastTick().String(), "42");
  auto created = (*peer)->RequestsTo("POST", "/_db/d/_api/replication/batch");
  ASSERT_EQ(created.size(), 1u);
  // The time to live travels as whole seconds in the body, the server id in the query.
  EXPECT_EQ(Trimmed(created[0].body), R"({"ttl":3})");
  EXPECT_EQ(created[0].Query(), "serverId=9");
  // Three extensions show both the immediate one and the repetition: at one a second, the third is
  // due about two seconds after the batch is created.
  ASSERT_TRUE(Eventually([&] { return (*peer)->RequestsTo("PUT", "/_db/d/_api/replication/batch/b1").size() >= 3; }));
  auto extends = (*peer)->RequestsTo("PUT", "/_db/d/_api/replication/batch/b1");
  EXPECT_EQ(Trimmed(extends[0].body), R"({"ttl":3})");

  // Close under a cancelled context still deletes the batch, within 5 s.
  ctx.cancel();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*batch)->Close(ctx.ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ((*peer)->RequestsTo("DELETE", "/_db/d/_api/replication/batch/b1").size(), 1u);
  // A second Close sends nothing; Extend fails without a request.
  size_t before = (*peer)->RequestCount();
  ASSERT_TRUE((*batch)->Close(Context::Background()));
  auto extended = (*batch)->Extend(Context::Background(), std::chrono::seconds(3));
  ASSERT_FALSE(extended);
  EXPECT_TRUE(Is(extended.error(), ErrBatchClosed));
  EXPECT_EQ(extended.error().Text(), "Batch already closed");
  // The total covers all methods, so an extension sent by the keep-alive after Close would show up
  // here as well.
  EXPECT_EQ((*peer)->RequestCount(), before);
}

// A database name of ".." and a shard name with a slash, a question mark and a hash would change
// the path, or start a query or fragment, if they were pasted in as they are.
TEST(Replication, NamesFromOutsideStayOneSegment) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->Fallback([](const httpclient::testing::Recorded&) { return httpclient::testing::Answer::JSON(200, R"({"checksum":"c"})"); });
  auto repl = NewReplication(Connect({(*peer)->URL()}, ""));
  auto got = repl->GetChecksum(Context::Background(), "..", "s/../x?y#z");
  ASSERT_TRUE(got) << got.error().Text();
  auto sent = (*peer)->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The inner ".." of the shard name can stay, because its slashes are escaped and it is no
  // segment of its own. The ".." that fills a whole segment has its dots escaped.
  EXPECT_EQ(sent[0].target, "/_db/%2E%2E/_api/collection/s%2F..%2Fx%3Fy%23z/checksum?withRevisions=true");
}

}  // namespace
}  // namespace vivodareze::sorveldb
