// The send-shard state machine against an emulated source cluster: the
// receiver's part is played by scripted control messages, the data channel
// is a capturing publisher, the clock is manual. What is checked is what
// the receiver would get: the key chunks as the DB server computes them,
// the keys and documents of chunks, and the write-ahead-log events made
// after the snapshot, filtered to the shard.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/sorveldb/key_exchange.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/runtime/testing/end_on_return.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/emulated_source.h"
#include "tasks/shard/testing/send_driver.h"

namespace vivodareze::tasks::shard {
namespace {

namespace sdb = ::vivodareze::sorveldb;
using testing::EmulatedSource;
using testing::Published;
using testing::SendDriver;

constexpr const char* kReceiver = "recv-task";
constexpr int kDocs = 35;

// The leader's replication interface; its key-chunk computation waits while
// the gate is closed, so the test can let the clock run meanwhile.
class GatedReplication final : public sdb::Replication {
 public:
  explicit GatedReplication(std::shared_ptr<sdb::Replication> inner) : inner_(std::move(inner)) {}

  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

  Result<sdb::KeysChunkList> KeyChunks(const Context& ctx, const std::string& database, const std::string& keys_id,
                                       int chunk_size) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->KeyChunks(ctx, database, keys_id, chunk_size);
  }
  Result<std::shared_ptr<sdb::Batch>> CreateBatch(const Context& ctx, const std::string& database, int64_t server_id,
                                                  Duration ttl) override {
    return inner_->CreateBatch(ctx, database, server_id, ttl);
  }
  Result<std::string> DatabaseInventoryEx(const Context& ctx, const std::string& database) override {
    return inner_->DatabaseInventoryEx(ctx, database);
  }
  Result<std::vector<std::string>> Documents(const Context& ctx, const std::string& database,
                                             const std::string& keys_id, int chunk_size, const std::string& low,
                                             int chunk, const std::vector<int>& positions, int offset) override {
    return inner_->Documents(ctx, database, keys_id, chunk_size, low, chunk, positions, offset);
  }
  Result<sdb::ShardChecksum> GetChecksum(const Context& ctx, const std::string& database,
                                         const std::string& shard) override {
    return inner_->GetChecksum(ctx, database, shard);
  }
  Result<std::vector<std::vector<std::string>>> Keys(const Context& ctx, const std::string& database,
                                                     const std::string& keys_id, int chunk_size,
                                                     const std::string& low, int chunk) override {
    return inner_->Keys(ctx, database, keys_id, chunk_size, low, chunk);
  }
  Result<sdb::KeysMetadata> OpenKeyExchange(const Context& ctx, const std::string& database,
                                            const std::string& collection, const std::string& batch_id) override {
    return inner_->OpenKeyExchange(ctx, database, collection, batch_id);
  }
  Result<sdb::WALTailResult> WALTail(const Context& ctx, int64_t server_id, const std::string& database,
                                     const sdb::Tick& from, const sdb::Tick& last_scanned, int chunk_size) override {
    return inner_->WALTail(ctx, server_id, database, from, last_scanned, chunk_size);
  }
  Result<sdb::WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                          const sdb::Tick& from, const sdb::Tick& last_scanned, int chunk_size,
                                          const sdb::EventCallback& on_event) override {
    return inner_->WALTailEach(ctx, server_id, database, from, last_scanned, chunk_size, on_event);
  }

 private:
  std::shared_ptr<sdb::Replication> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

class GatedLeader final : public ShardLeader {
 public:
  explicit GatedLeader(std::shared_ptr<ShardLeader> inner)
      : inner_(std::move(inner)), gate(std::make_shared<GatedReplication>(inner_->Replication())) {}
  Result<void> OpenDatabase(const Context& ctx, const std::string& database) override {
    return inner_->OpenDatabase(ctx, database);
  }
  std::shared_ptr<sdb::Replication> Replication() override { return gate; }
  Result<CollectionIdentity> CollectionProperties(const Context& ctx, const std::string& database,
                                                  const std::string& name) override {
    return inner_->CollectionProperties(ctx, database, name);
  }
  std::vector<std::string> Endpoints() const override { return inner_->Endpoints(); }

 private:
  std::shared_ptr<ShardLeader> inner_;

 public:
  std::shared_ptr<GatedReplication> gate;
};

// Waits (bounded) until the earliest timer on the clock is due at `at`.
bool AwaitEarliestTimer(ManualClock& clock, Time at) {
  for (int i = 0; i < 10000; ++i) {
    if (clock.NextTimerDue() == at) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

template <class Body>
Body Decoded(const Published& p) {
  Body b;
  auto r = p.header.DecodeDataMessage(b);
  EXPECT_TRUE(r) << r.error().Text();
  return b;
}

std::string KeyOf(std::string_view doc) {
  auto v = json::Parse(doc);
  if (!v || v->kind() != json::Kind::kObject) return {};
  const json::Value* key = v->Find("_key");
  return key ? key->string() : std::string();
}

std::shared_ptr<IncrementalSyncRequestMessage> StartRequest(int64_t chunk_size) {
  auto b = std::make_shared<IncrementalSyncRequestMessage>();
  b->ChunkSize = chunk_size;
  b->AvoidFailureHandshake = true;
  return b;
}

template <class Request>
std::shared_ptr<Request> ChunkRequest(const sdb::KeysChunk& chunk, int64_t index, std::vector<int64_t> indices = {}) {
  auto b = std::make_shared<Request>();
  b->Chunk = chunk;
  b->ChunkIndex = index;
  if constexpr (std::is_same_v<Request, UpdateDocsRequestMessage>) b->DocumentIndices = std::move(indices);
  return b;
}

class SendOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Documents of about 400 bytes, at most about four in one answer.
    auto s = EmulatedSource::Start({.dbservers = 2, .docs_max_bytes = 1500}, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    src_ = std::move(*s);
    std::string docs = "[";
    for (int i = 0; i < kDocs; ++i) {
      if (i) docs += ',';
      docs += fmt::format(R"({{"_key":"k{:02}","pad":"{}"}})", i, std::string(380, 'a' + i % 26));
    }
    ASSERT_TRUE(src_->Insert("orders", docs + "]"));
    leaderID_ = src_->LeaderID();
    auto leader = src_->Leader(leaderID_);
    ASSERT_TRUE(leader) << leader.error().Text();
    leader_ = std::make_shared<GatedLeader>(*leader);
    d_ = std::make_unique<SendDriver>(clock_, src_->shardClusterPtr());
  }
  void TearDown() override {
    if (leader_) leader_->gate->Open();
    d_.reset();
  }

  // Runs the machine up to its first Restart and answers with a 1001.
  std::string Start(int64_t chunk_size = 10) {
    d_->Start();
    EXPECT_TRUE(d_->machine->OnShardChanged(d_->scope.ctx(), 0, src_->shard(), leaderID_, leader_));
    EXPECT_TRUE(d_->pub->AwaitCount(kRestart, 1));
    std::string handshake = d_->pub->MessagesOf(kRestart).at(0).header.ActionID;
    d_->Control(kReceiver, handshake, ++counter_, StartRequest(chunk_size));
    return handshake;
  }
  // Up to the state that answers chunk requests.
  std::vector<sdb::KeysChunk> UpToChunks() {
    Start();
    EXPECT_TRUE(d_->pub->AwaitCount(kKeysChunks, 1));
    EXPECT_TRUE(d_->AwaitStatus("keys chunks have been sent"));
    return Decoded<IncrementalSyncResponseMessage>(d_->pub->MessagesOf(kKeysChunks).back()).KeysChunks;
  }
  void Control(const std::string& action, std::shared_ptr<const tasks::statemachine::DataBuilder> body) {
    d_->Control(kReceiver, action, ++counter_, std::move(body), 2);
  }

  // The key chunks, keys and documents as the DB server itself hands them out.
  struct Snapshot {
    sdb::KeysChunkList chunks;
    std::vector<std::vector<sdb::KeyRev>> keys;
  };
  Snapshot Emulators(int chunk_size) {
    Snapshot s;
    auto repl = src_->Replication(leaderID_);
    EXPECT_TRUE(repl);
    auto batch = (*repl)->CreateBatch(ctx_, src_->database(), 99, seconds(60));
    EXPECT_TRUE(batch) << batch.error().Text();
    auto ke = sdb::CreateKeyExchange(ctx_, *batch, *repl, src_->database(), src_->shard());
    EXPECT_TRUE(ke) << ke.error().Text();
    auto chunks = ke->KeyChunks(ctx_, chunk_size);
    EXPECT_TRUE(chunks) << chunks.error().Text();
    s.chunks = *chunks;
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      auto keys = ke->Keys(ctx_, chunk_size, s.chunks[i].Low, static_cast<int>(i));
      EXPECT_TRUE(keys);
      s.keys.push_back(*keys);
    }
    (void)(*batch)->Close(ctx_);
    return s;
  }
  std::string StoredDocument(const std::string& key) {
    auto shard = src_->cluster().data().GetShard(src_->shard());
    return json::Compact(*shard->docs.at(key).json);
  }
  // The 5003 answer to one request: its messages since `from`.
  std::vector<Published> DocumentsSince(size_t from) {
    auto all = d_->pub->MessagesOf(kDocuments);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  bool AwaitLastPart(size_t from, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return d_->pub->Await(
        [&](const std::vector<Published>& all) {
          size_t seen = 0;
          for (const auto& p : all) {
            if (p.code() == kDocuments && seen++ >= from && p.header.LastPart) return true;
          }
          return false;
        },
        limit);
  }

  ManualClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<EmulatedSource> src_;
  std::string leaderID_;
  std::shared_ptr<GatedLeader> leader_;
  std::unique_ptr<SendDriver> d_;
  int64_t counter_ = 0;
};

TEST_F(SendOnEmulator, SnapshotChunkAnswersAndStreamFilteredToTheShard) {
  // The key chunks take 182 s: keep-alives at 90 s and, after a failed one
  // at 180 s, 2 s later.
  leader_->gate->Close();
  const std::string handshake = Start(/*chunk_size=*/5);
  ASSERT_TRUE(leader_->gate->AwaitEntered(1));
  const Time began = clock_.Now();
  // Waiting on the clock meanwhile: the ping loop, the keep-alive, and the
  // batch's extension.
  ASSERT_TRUE(clock_.AwaitTimers(3));
  clock_.Advance(seconds(90));
  ASSERT_TRUE(d_->pub->AwaitCount(kKeysChunksKeepAlive, 1));
  d_->pub->FailNext(New("queue hiccup"), 1, kKeysChunksKeepAlive);
  ASSERT_TRUE(clock_.AwaitTimers(3));
  clock_.Advance(seconds(90));
  // After the failed keep-alive its retry is the earliest wait.
  ASSERT_TRUE(AwaitEarliestTimer(clock_, clock_.Now() + seconds(2)));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(d_->pub->AwaitCount(kKeysChunksKeepAlive, 2));
  auto alive = d_->pub->MessagesOf(kKeysChunksKeepAlive);
  EXPECT_EQ(alive[0].at - began, seconds(90));
  EXPECT_EQ(alive[1].at - began, seconds(182));
  for (const auto& k : alive) {
    EXPECT_EQ(k.header.ActionID, handshake);
    EXPECT_EQ(k.header.ReceiverID, kReceiver);
    EXPECT_EQ(k.header.SenderState, 1);
    EXPECT_FALSE(k.header.LastPart);
  }
  leader_->gate->Open();

  // 5001: the chunks as the DB server cuts them (a chunk size below 10 is
  // raised to 10).
  ASSERT_TRUE(d_->pub->AwaitCount(kKeysChunks, 1));
  ASSERT_TRUE(d_->AwaitStatus("keys chunks have been sent"));
  Published p5001 = d_->pub->MessagesOf(kKeysChunks)[0];
  EXPECT_TRUE(p5001.header.LastPart);
  EXPECT_EQ(p5001.header.ActionID, handshake);
  auto keys_chunks = Decoded<IncrementalSyncResponseMessage>(p5001);
  Snapshot own = Emulators(10);
  ASSERT_EQ(own.chunks.size(), 4u);
  EXPECT_EQ(keys_chunks.KeysChunks, std::vector<sdb::KeysChunk>(own.chunks.begin(), own.chunks.end()));
  EXPECT_EQ(keys_chunks.KeyCount, kDocs);
  EXPECT_EQ(keys_chunks.ChunkSize, 10);
  EXPECT_TRUE(keys_chunks.AvoidFailureHandshake);

  // 1002: the keys of chunk 1 in the server's order.
  Control("act0001_1", ChunkRequest<ChunkKeysRequestMessage>(own.chunks[1], 1));
  ASSERT_TRUE(d_->pub->AwaitCount(kChunkKeys, 1));
  Published p5002 = d_->pub->MessagesOf(kChunkKeys)[0];
  EXPECT_EQ(p5002.header.ActionID, "act0001_1");
  EXPECT_TRUE(p5002.header.LastPart);
  EXPECT_EQ(Decoded<ChunkKeysResponseMessage>(p5002).KeyRevPairs, own.keys[1]);

  // 1003: every document of chunk 0, one 5003 per answer of the server,
  // "lastPart" on the last one only.
  Control("act0001_2", ChunkRequest<AllDocumentsRequestMessage>(own.chunks[0], 0));
  ASSERT_TRUE(AwaitLastPart(0));
  auto all = DocumentsSince(0);
  ASSERT_GE(all.size(), 3u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].header.ActionID, "act0001_2");
    EXPECT_EQ(all[i].header.LastPart, i + 1 == all.size());
    auto docs = Decoded<DocumentsResponseMessage>(all[i]);
    ASSERT_EQ(docs.Documents.size(), docs.KeyRevPairs.size());
    for (size_t j = 0; j < docs.Documents.size(); ++j) {
      std::string key = KeyOf(docs.Documents[j]);
      EXPECT_EQ(key, docs.KeyRevPairs[j][0]);
      EXPECT_EQ(docs.Documents[j], StoredDocument(key));
      keys.push_back(key);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k00", "k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09"}));

  // 1004: the documents at the positions asked for, in the order asked.
  Control("act0001_3", ChunkRequest<UpdateDocsRequestMessage>(own.chunks[2], 2, {3, 0}));
  ASSERT_TRUE(AwaitLastPart(all.size()));
  auto some = DocumentsSince(all.size());
  keys.clear();
  for (const auto& p : some) {
    for (const std::string_view doc : Decoded<DocumentsResponseMessage>(p).Documents) keys.push_back(KeyOf(doc));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k23", "k20"}));

  // An index beyond the chunk: nothing is sent, the machine restarts.
  size_t sent = d_->pub->MessagesOf(kDocuments).size();
  Control("act0001_4", ChunkRequest<UpdateDocsRequestMessage>(own.chunks[2], 2, {1, 10}));
  ASSERT_TRUE(d_->pub->AwaitCount(kRestart, 2));
  EXPECT_EQ(d_->pub->MessagesOf(kDocuments).size(), sent);
  EXPECT_EQ(d_->pub->MessagesOf(kRestart).back().header.ReceiverID, kReceiver);
  EXPECT_EQ(d_->pub->MessagesOf(kRestart).back().header.ActionID, "");

  // The receiver starts over; then streaming.
  counter_ = 0;
  Control("again001", StartRequest(10));
  ASSERT_TRUE(d_->pub->AwaitCount(kKeysChunks, 2));
  ASSERT_TRUE(d_->AwaitStatus("keys chunks have been sent"));
  Control("stream01", std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates));
  ASSERT_TRUE(d_->AwaitStatus("sending document updates"));
  EXPECT_EQ(d_->machine->Status().Status.String(), "running");

  auto other = src_->CreateCollection("other");
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(src_->Insert("orders", R"([{"_key":"k50","n":50}])"));
  ASSERT_TRUE(src_->Insert("other", R"([{"_key":"x1"}])"));
  ASSERT_TRUE(src_->Remove("orders", "k01"));
  ASSERT_TRUE(src_->Truncate("orders"));
  ASSERT_TRUE(src_->Insert("other", R"([{"_key":"x2"}])"));

  const std::string guid = src_->cluster().data().GetShard(src_->shard())->guid;
  std::vector<LoggerEvent> events;
  for (int i = 0; i < 3000 && events.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i % 5 == 4) clock_.Advance(milliseconds(100));
    events.clear();
    for (const auto& p : d_->pub->MessagesOf(kLoggerEvent)) {
      auto body = Decoded<WriteAheadLogEvent>(p);
      events.insert(events.end(), body.Events.begin(), body.Events.end());
    }
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Type, 2300);
  EXPECT_EQ(KeyOf(events[0].Data), "k50");
  EXPECT_EQ(events[1].Type, 2302);
  EXPECT_EQ(KeyOf(events[1].Data), "k01");
  EXPECT_EQ(events[2].Type, 2004);
  for (const auto& e : events) {
    EXPECT_EQ(e.CollectionUID, guid);
    EXPECT_EQ(e.DatabaseName, "shop");
  }
  for (const auto& p : d_->pub->MessagesOf(kLoggerEvent)) {
    EXPECT_EQ(p.header.ActionID, "stream01");
    EXPECT_EQ(p.header.ReceiverID, kReceiver);
    EXPECT_EQ(p.header.SenderState, 4);
    EXPECT_TRUE(p.header.LastPart);
  }
}

TEST_F(SendOnEmulator, AFullTopicIsNotRetriedAndRestarts) {
  auto chunks = UpToChunks();
  double full = TopicFullCounter().Value();
  size_t attempts = d_->pub->Attempts();
  d_->pub->FailNext(Wrap(services::mqueue::TopicFullError, "failed to publish message, closed MQ connection"), 1, kDocuments);
  Control("act0001_1", ChunkRequest<AllDocumentsRequestMessage>(chunks[0], 0));
  ASSERT_TRUE(d_->pub->AwaitCount(kRestart, 2));
  EXPECT_EQ(TopicFullCounter().Value(), full + 1);
  EXPECT_TRUE(d_->pub->MessagesOf(kDocuments).empty());
  EXPECT_EQ(d_->pub->Attempts(), attempts + 2) << "one attempt of the 5003, then the Restart";
  EXPECT_EQ(d_->machine->Status().StatusMessage, "waiting for receiver to request a start");
}

// A chunk's answer is read and published part by part only while the data
// topic can take more: the receiver's reading makes room for the next part;
// with no room for the whole publish time-out the answer goes on.
TEST_F(SendOnEmulator, AnAnswerWaitsForRoomInTheDataTopicBetweenItsParts) {
  auto chunks = UpToChunks();
  d_->pub->SetCanTakeMoreData(false);
  auto handled = std::async(std::launch::async, [&] { Control("act0001_1", ChunkRequest<AllDocumentsRequestMessage>(chunks[0], 0)); });
  // A control message handled on this thread may wait on the manual clock:
  // a failed check stops the machine, whose context ends the wait.
  runtime::testing::EndOnReturn pending{handled, [&] { d_->Stop(); }};
  ASSERT_TRUE(d_->pub->AwaitCount(kDocuments, 1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(AwaitEarliestTimer(clock_, clock_.Now() + kDataRoomRecheck));
    clock_.Advance(kDataRoomRecheck);
  }
  ASSERT_TRUE(AwaitEarliestTimer(clock_, clock_.Now() + kDataRoomRecheck));
  EXPECT_EQ(d_->pub->MessagesOf(kDocuments).size(), 1u) << "the next part waits while the topic is full";
  d_->pub->SetCanTakeMoreData(true);
  clock_.Advance(kDataRoomRecheck);
  ASSERT_TRUE(AwaitLastPart(0));
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const size_t first_answer = DocumentsSince(0).size();
  EXPECT_GE(first_answer, 3u);

  // Nobody reads: after the publish time-out the parts go out as they come.
  d_->pub->SetCanTakeMoreData(false);
  handled = std::async(std::launch::async, [&] { Control("act0001_2", ChunkRequest<AllDocumentsRequestMessage>(chunks[1], 1)); });
  ASSERT_TRUE(d_->pub->AwaitCount(kDocuments, first_answer + 1));
  // In steps of a second, so that the batch's keep-alive and the pings keep
  // their pace.
  for (Duration waited{}; waited < kSendBatchTimeout; waited += seconds(1)) {
    ASSERT_TRUE(AwaitEarliestTimer(clock_, clock_.Now() + kDataRoomRecheck));
    EXPECT_EQ(DocumentsSince(first_answer).size(), 1u);
    clock_.Advance(seconds(1));
  }
  // The sender notes its time-out when it starts waiting, which can come
  // after the first step above, and may park its last recheck just after the
  // last one: a few more steps carry it past its own time-out.
  bool last = false;
  for (int i = 0; i < 10 && !(last = AwaitLastPart(first_answer, std::chrono::milliseconds(500))); ++i) {
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_GE(DocumentsSince(first_answer).size(), 3u);
}

TEST_F(SendOnEmulator, OtherPublishFailuresAreRetried) {
  auto chunks = UpToChunks();
  size_t attempts = d_->pub->Attempts();
  d_->pub->FailNext(New("connection reset"), 2, kChunkKeys);
  // The request is handled on this thread as the task's receive loop would;
  // the clock moves meanwhile to carry the retry over its pauses.
  auto handled = std::async(std::launch::async, [&] { Control("act0001_1", ChunkRequest<ChunkKeysRequestMessage>(chunks[3], 3)); });
  runtime::testing::EndOnReturn pending{handled, [&] { d_->Stop(); }};
  for (int i = 0; i < 4000 && handled.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i) {
    clock_.Advance(milliseconds(100));
  }
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto answers = d_->pub->MessagesOf(kChunkKeys);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(d_->pub->Attempts(), attempts + 3);
  EXPECT_EQ(Decoded<ChunkKeysResponseMessage>(answers[0]).KeyRevPairs.size(), 5u) << "35 keys: the last chunk has 5";
  EXPECT_EQ(d_->pub->MessagesOf(kRestart).size(), 1u);
  EXPECT_EQ(d_->machine->Status().StatusMessage, "keys chunks have been sent");
}

TEST_F(SendOnEmulator, ALeaderRebootedSinceTheSnapshotForcesARestart) {
  UpToChunks();
  src_->shardCluster().SetRebootID(leaderID_, 2);
  Control("stream01", std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates));
  ASSERT_TRUE(d_->pub->AwaitCount(kRestart, 2));
  EXPECT_TRUE(d_->AwaitStatus("waiting for receiver to request a start"));
  EXPECT_TRUE(d_->pub->MessagesOf(kLoggerEvent).empty());
}

TEST_F(SendOnEmulator, AMessageTimeOutWhileStreamingIsNoticedWithinTheTimeOut) {
  d_->controller->SetMessageTimeout(seconds(300));
  UpToChunks();
  Control("stream01", std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates));
  ASSERT_TRUE(d_->AwaitStatus("sending document updates"));
  const Time last_command = clock_.Now();
  for (int i = 0; i < 3000 && !d_->Ended(); ++i) {
    // The step loop, the ping loop and the logger monitor wait on the clock.
    if (!clock_.AwaitTimers(3, std::chrono::milliseconds(50))) continue;
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(d_->AwaitEnded());
  auto fails = d_->pub->MessagesOf(kFail);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_GT(fails[0].at - last_command, seconds(300));
  EXPECT_LE(fails[0].at - last_command, seconds(302));
  EXPECT_EQ(fails[0].header.ReceiverID, kReceiver);
  EXPECT_NE(fails[0].text.find("Did not receive any messages for 5m0s. This is a failure."), std::string::npos);
  EXPECT_EQ(d_->machine->Status().Status.String(), "failed");
}

TEST_F(SendOnEmulator, AMissingDatabaseEndsTheMachine) {
  ASSERT_EQ(src_->cluster().data().DropDatabase("shop").status, 200);
  Start();
  ASSERT_TRUE(d_->AwaitEnded());
  EXPECT_EQ(d_->machine->Status().StatusMessage, "task has been cancelled");
}

}  // namespace
}  // namespace vivodareze::tasks::shard
