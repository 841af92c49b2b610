// The receive-shard state machine's initial synchronization against two
// emulated clusters: the sender's side is scripted from the source shard's
// key exchange (its 5001, and the 5002 and 5003 answers to the machine's
// requests), the target shard is written by the machine. What proves the
// comparison is the target shard read back key by key, revision by
// revision and byte by byte.
#include <atomic>
#include <gtest/gtest.h>

#include <map>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/key_exchange.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/testing/capturing_publisher.h"
#include "tasks/shard/testing/emulated_source.h"

namespace vivodareze::tasks::shard {
namespace {

namespace sdb = ::vivodareze::sorveldb;
namespace sm = ::vivodareze::tasks::statemachine;
using testing::CapturingPublisher;
using testing::EmulatedSource;
using testing::Published;

constexpr const char* kComparingTask = "recv-cmp";
constexpr const char* kSourceTask = "send-src";

class AdmittingController final : public TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return std::chrono::hours(100); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Result<void> ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Result<void> Validate(const Context&, const std::string&) override { return Ok(); }
};

// key -> (revision, document text)
using ShardContents = std::map<std::string, std::pair<std::string, std::string>>;

// One shard read through a key exchange on its leader, in chunks of 10000.
class ShardReader {
 public:
  static Result<ShardReader> Open(const Context& ctx, EmulatedSource& cluster) {
    auto replication = cluster.Replication(cluster.LeaderID());
    if (!replication) return Failure(replication.error());
    auto batch = (*replication)->CreateBatch(ctx, cluster.database(), 99, std::chrono::seconds(300));
    if (!batch) return Failure(batch.error());
    auto exchange = sdb::CreateKeyExchange(ctx, *batch, *replication, cluster.database(), cluster.shard());
    if (!exchange) return Failure(exchange.error());
    auto chunks = exchange->KeyChunks(ctx, kRequestedChunkSize);
    if (!chunks) return Failure(chunks.error());
    return ShardReader{*batch, std::make_shared<sdb::KeyExchange>(std::move(*exchange)), std::move(*chunks)};
  }

  Result<std::vector<sdb::KeyRev>> Keys(const Context& ctx, int index) const {
    return exchange->Keys(ctx, kRequestedChunkSize, chunks.at(index).Low, index);
  }
  // The documents at the positions of a chunk's key list.
  Result<std::vector<std::string>> Documents(const Context& ctx, int index, const std::vector<int>& positions) const {
    if (positions.empty()) return std::vector<std::string>{};
    return exchange->Documents(ctx, kRequestedChunkSize, chunks.at(index).Low, index, positions, 0);
  }
  Result<ShardContents> All(const Context& ctx) const {
    ShardContents out;
    for (int i = 0; i < static_cast<int>(chunks.size()); ++i) {
      auto keys = Keys(ctx, i);
      if (!keys) return Failure(keys.error());
      std::vector<int> positions(keys->size());
      for (size_t p = 0; p < positions.size(); ++p) positions[p] = static_cast<int>(p);
      auto docs = Documents(ctx, i, positions);
      if (!docs) return Failure(docs.error());
      if (docs->size() != keys->size()) return Failure(Errorf("{} documents for {} keys", docs->size(), keys->size()));
      for (size_t p = 0; p < keys->size(); ++p) out[(*keys)[p].at(0)] = {(*keys)[p].at(1), (*docs)[p]};
    }
    return out;
  }
  void Close(const Context& ctx) { (void)batch->Close(ctx); }

  std::shared_ptr<sdb::Batch> batch;
  std::shared_ptr<sdb::KeyExchange> exchange;
  sdb::KeysChunkList chunks;
};

// Documents kept as given, revision included.
std::string Docs(const std::string& prefix, int from, int to, const std::string& rev, const std::string& payload = "v") {
  std::string out = "[";
  for (int i = from; i < to; ++i) {
    if (out.size() > 1) out += ',';
    std::string key = fmt::format("{}{:05}", prefix, i);
    out += fmt::format(R"({{"_key":"{}","_id":"orders/{}","_rev":"{}","{}":{}}})", key, key, rev, payload, i);
  }
  return out + "]";
}

class KeyChunkComparison : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatedSource::Options o;
    o.dbservers = 1;
    auto s = EmulatedSource::Start(o, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    source_ = std::move(*s);
    auto t = EmulatedSource::Start(o, clock_);
    ASSERT_TRUE(t) << t.error().Text();
    target_ = std::move(*t);
  }
  void TearDown() override {
    scope_.Cancel();
    if (run_.joinable()) run_.join();
  }

  void Load(EmulatedSource& side, const std::string& docs) {
    emulator::WriteOptions w;
    w.is_restore = true;
    auto r = side.cluster().data().InsertDocuments("", side.database(), side.collection(), docs, w);
    ASSERT_LT(r.status, 300) << r.body;
  }

  void StartMachine() {
    auto coordinator = target_->ServerClient(target_->CoordinatorID());
    ASSERT_TRUE(coordinator) << coordinator.error().Text();
    auto leader = target_->ServerClient(target_->LeaderID());
    ASSERT_TRUE(leader) << leader.error().Text();
    receiveStateMachineDeps deps;
    deps.client = *coordinator;
    deps.controlPublisher = pub_;
    deps.controller = std::make_shared<AdmittingController>();
    deps.clock = &clock_;
    machine_ = NewReceiveStateMachine({7, target_->database(), target_->collection(), kComparingTask}, std::move(deps));
    ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), 0, target_->shard(), target_->LeaderID(), *leader));
    run_ = std::thread([this] { machine_->Run(scope_.ctx(), [] {}, [] {}); });
  }

  // Plays the sender until the machine asks for the stream: its 5001 from
  // the source's key chunks, then the answer to every request, documents
  // sent `per_message` to a 5003 message. Answers the number of 5003
  // messages sent.
  int PlaySender(size_t per_message = 1000, const std::function<void()>& after_keys_chunks = {}) {
    auto reader = ShardReader::Open(sender_ctx_, *source_);
    EXPECT_TRUE(reader) << reader.error().Text();
    if (!reader) return 0;
    EXPECT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
    const std::string start_action = pub_->MessagesOf(kStartIncrementalSync).back().header.ActionID;
    auto keys_chunks = std::make_shared<IncrementalSyncResponseMessage>();
    keys_chunks->KeysChunks.assign(reader->chunks.begin(), reader->chunks.end());
    keys_chunks->KeyCount = reader->exchange->Count();
    keys_chunks->ChunkSize = kRequestedChunkSize;
    keys_chunks->AvoidFailureHandshake = true;
    Send(start_action, keys_chunks, true);
    if (after_keys_chunks) after_keys_chunks();

    int documents_messages = 0;
    size_t handled = 0;
    for (int idle = 0; idle < 4000; ++idle) {
      auto published = pub_->Messages();
      for (; handled < published.size(); ++handled, idle = 0) {
        const auto& req = published[handled].header;
        if (req.Command == kSendKeysOfChunk) {
          ChunkKeysRequestMessage body;
          EXPECT_TRUE(req.DecodeControlMessage(body));
          auto keys = reader->Keys(sender_ctx_, static_cast<int>(body.ChunkIndex));
          EXPECT_TRUE(keys) << keys.error().Text();
          auto answer = std::make_shared<ChunkKeysResponseMessage>();
          answer->KeyRevPairs = std::move(*keys);
          answer->ChunkSize = kRequestedChunkSize;
          Send(req.ActionID, answer, true);
        } else if (req.Command == kSendAllDocsOfChunk || req.Command == kSendSomeDocsOfChunk) {
          UpdateDocsRequestMessage body;  // reads 1003 as well: the same members and no indices
          EXPECT_TRUE(req.DecodeControlMessage(body));
          const int index = static_cast<int>(body.ChunkIndex);
          auto keys = reader->Keys(sender_ctx_, index);
          EXPECT_TRUE(keys) << keys.error().Text();
          std::vector<int> positions;
          if (req.Command == kSendAllDocsOfChunk) {
            for (size_t p = 0; p < keys->size(); ++p) positions.push_back(static_cast<int>(p));
          } else {
            positions.assign(body.DocumentIndices.begin(), body.DocumentIndices.end());
          }
          size_t at = 0;
          do {
            auto answer = std::make_shared<DocumentsResponseMessage>();
            std::vector<int> part(positions.begin() + at,
                                  positions.begin() + std::min(positions.size(), at + per_message));
            auto docs = reader->Documents(sender_ctx_, index, part);
            EXPECT_TRUE(docs) << docs.error().Text();
            answer->Documents = record::RawJSONList(std::move(*docs));
            for (int p : part) answer->KeyRevPairs.push_back((*keys)[p]);
            answer->ChunkSize = kRequestedChunkSize;
            at += part.size();
            Send(req.ActionID, answer, at >= positions.size());
            ++documents_messages;
          } while (at < positions.size());
        } else if (req.Command == kStartSendingDocumentUpdates) {
          reader->Close(sender_ctx_);
          return documents_messages;
        }
      }
      // Nothing new: the machine waits for its next step (5 s in state 3).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (idle % 10 == 9) clock_.Advance(std::chrono::seconds(5));
    }
    ADD_FAILURE() << "the machine did not ask for the stream; status: " << machine_->Status().StatusMessage;
    return documents_messages;
  }

  void Send(const std::string& action, std::shared_ptr<const sm::DataBuilder> body, bool last_part) {
    auto m = sm::NewDataMessage(kSourceTask, kComparingTask, action, kSendKeysChunksSent, std::move(body), clock_.Now());
    m->Header.LastPart = last_part;
    m->SetCounter(++counter_);
    auto text = m->ChunkCreator(uint64_t{1} << 30);
    ASSERT_TRUE(text);
    auto header = sm::CreateHeaderMessage(std::make_shared<const std::string>(std::move(*text)));
    ASSERT_TRUE(header);
    machine_->ProcessMessage(scope_.ctx(), *header);
  }

  void ExpectConverged() {
    auto want = ShardReader::Open(sender_ctx_, *source_);
    ASSERT_TRUE(want) << want.error().Text();
    auto got = ShardReader::Open(sender_ctx_, *target_);
    ASSERT_TRUE(got) << got.error().Text();
    auto want_docs = want->All(sender_ctx_);
    auto got_docs = got->All(sender_ctx_);
    ASSERT_TRUE(want_docs && got_docs);
    EXPECT_EQ(got_docs->size(), want_docs->size());
    EXPECT_TRUE(*got_docs == *want_docs);
    want->Close(sender_ctx_);
    got->Close(sender_ctx_);
  }

  double Truncations() { return TruncatedCollectionsCounter().WithLabelValues({"optimization"}).Value(); }

  ManualClock clock_;
  // The scripted sender's calls run on the real clock: its batch's
  // keep-alive must not wake on the machine's manual clock.
  Context sender_ctx_ = Context::Background();
  CancelScope scope_{WithCancel(Context::Background(clock_))};
  std::unique_ptr<EmulatedSource> source_;
  std::unique_ptr<EmulatedSource> target_;
  std::shared_ptr<CapturingPublisher> pub_ = std::make_shared<CapturingPublisher>(clock_);
  std::shared_ptr<receiveStateMachine> machine_;
  std::thread run_;
  int64_t counter_ = 0;
};

TEST_F(KeyChunkComparison, MissingExtraAndChangedDocumentsConverge) {
  Load(*source_, Docs("k", 0, 100, "r1"));
  Load(*target_, Docs("k", 0, 50, "r1"));         // equal
  Load(*target_, Docs("k", 50, 60, "r0", "old"));  // another revision
  Load(*target_, Docs("x", 0, 10, "r1"));          // not at the source
  const double truncations = Truncations();
  StartMachine();
  // The 1004 for the 50 changed or missing documents is answered 7 a message.
  int messages = PlaySender(7);
  EXPECT_EQ(messages, 8);
  ExpectConverged();
  EXPECT_EQ(Truncations(), truncations);
  EXPECT_EQ(machine_->Status().StatusMessage, "waiting for document updates");

  // Streaming: a batch of the stream's action is written; an empty one from
  // a read-only source marks the shard in sync, until the state changes.
  const std::string stream = pub_->MessagesOf(kStartSendingDocumentUpdates).back().header.ActionID;
  sdb::LoggerEvent store;
  store.Type = 2300;
  store.Data = R"({"_key":"w1","_id":"orders/w1","_rev":"r9","v":1})";
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->Events = {store};
  Send(stream, batch, true);
  auto quiet = std::make_shared<WriteAheadLogEvent>();
  quiet->DatabaseReadOnly = true;
  Send(stream, quiet, true);
  EXPECT_TRUE(machine_->Status().InSync);
  auto target = ShardReader::Open(sender_ctx_, *target_);
  ASSERT_TRUE(target);
  auto docs = target->All(sender_ctx_);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->count("w1"), 1u);
  target->Close(sender_ctx_);
  Send("", std::make_shared<sm::TypedMessage>(kRestart), false);
  EXPECT_FALSE(machine_->Status().InSync);
  EXPECT_NE(machine_->Status().Status.value, "running");
}

// The target's writes run on while the next answers are read: the stream is
// asked for only once every one of them has ended. The target's coordinator
// answers each request 300 ms late on the machine's clock, which a thread moves
// on until the machine asks for the stream; a write still waiting then
// would stay missing.
TEST_F(KeyChunkComparison, TheStreamIsAskedForOnlyOnceEveryWriteHasEnded) {
  Load(*source_, Docs("k", 0, 100, "r1"));
  StartMachine();
  emulator::Faults slow;
  slow.delay = std::chrono::milliseconds(300);
  ASSERT_TRUE(target_->cluster().SetFaults(target_->CoordinatorID(), slow));
  std::atomic<bool> advancing{true};
  std::thread advancer([&] {
    while (advancing.load()) {
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int messages = PlaySender(25);
  advancing = false;
  advancer.join();
  EXPECT_EQ(messages, 4);
  ASSERT_TRUE(target_->cluster().SetFaults(target_->CoordinatorID(), {}));
  ExpectConverged();
}

TEST_F(KeyChunkComparison, TruncateShortcutTable) {
  struct Case {
    std::string name;
    int remote, local;
    int truncated;
  };
  // Local documents k00000.. shared with the source, the rest after them.
  for (const Case& c : std::vector<Case>{{"999 remote, more than twice as many local", 999, 1999, 1},
                                         {"999 remote, exactly twice as many local", 999, 1998, 0},
                                         {"no remote, some local", 0, 5, 1},
                                         {"1000 remote, more than twice as many local", 1000, 2100, 0}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    scope_ = CancelScope(WithCancel(Context::Background(clock_)));
    pub_ = std::make_shared<CapturingPublisher>(clock_);
    counter_ = 0;
    SetUp();
    if (c.remote > 0) Load(*source_, Docs("k", 0, c.remote, "r1"));
    Load(*target_, Docs("k", 0, std::min(c.remote, c.local), "r1"));
    if (c.local > c.remote) Load(*target_, Docs("z", 0, c.local - c.remote, "r1"));
    const double truncations = Truncations();
    StartMachine();
    PlaySender();
    ExpectConverged();
    EXPECT_EQ(Truncations() - truncations, c.truncated);
  }
}

TEST_F(KeyChunkComparison, LocalChunkOutsideEverySenderChunkIsEmptied) {
  // The sender's one chunk k00000..k00999; locally a first chunk of 10000
  // keys overlapping it, and a second one after every sender key.
  Load(*source_, Docs("k", 0, 1000, "r1"));
  Load(*target_, Docs("k", 0, 10000, "r1"));
  Load(*target_, Docs("z", 0, 5, "r1"));
  StartMachine();
  PlaySender();
  ExpectConverged();
}

TEST_F(KeyChunkComparison, EmptyingALocalChunkResumesAfterAFailedRemoval) {
  Load(*source_, Docs("k", 0, 1000, "r1"));
  Load(*target_, Docs("k", 0, 10000, "r1"));
  Load(*target_, Docs("z", 0, 5, "r1"));
  emulator::Faults removals_fail;
  removals_fail.status_prefix = "/_db/shop/_api/document";
  removals_fail.prefix_status = 500;
  ASSERT_TRUE(target_->cluster().SetFaults(target_->CoordinatorID(), removals_fail));
  StartMachine();
  PlaySender(1000, [&] {
    // State 2 fails at the second local chunk and is tried again every
    // second; the machine's loops wait with the batch's keep-alive.
    for (int i = 0; i < 3; ++i) {
      int seen = 0;
      for (int n = 0; n < 20000 && seen < 3; ++n) {
        seen = clock_.PendingTimers() >= 3 ? seen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      clock_.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(machine_->Status().StatusMessage, "received keys chunks");
    ASSERT_TRUE(target_->cluster().SetFaults(target_->CoordinatorID(), emulator::Faults{}));
  });
  ExpectConverged();
}

TEST_F(KeyChunkComparison, KeysOfOneSenderChunkAgainstTheLocalOnes) {
  // Locally a, b, c and e, all revision 1; the sender has a..d and e..f.
  Load(*target_, R"([{"_key":"a","_id":"orders/a","_rev":"1"},{"_key":"b","_id":"orders/b","_rev":"1"},)"
                 R"({"_key":"c","_id":"orders/c","_rev":"1"},{"_key":"e","_id":"orders/e","_rev":"1"}])");
  StartMachine();
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
  auto keys_chunks = std::make_shared<IncrementalSyncResponseMessage>();
  keys_chunks->KeysChunks = {{"a", "d", "h0"}, {"e", "f", "h1"}};
  keys_chunks->KeyCount = 5000;  // no truncate shortcut
  keys_chunks->ChunkSize = kRequestedChunkSize;
  Send(pub_->MessagesOf(kStartIncrementalSync)[0].header.ActionID, keys_chunks, true);
  // The one local chunk overlaps both sender chunks: both are compared key by key.
  ASSERT_TRUE(pub_->AwaitCount(kSendKeysOfChunk, 2));
  auto requests = pub_->MessagesOf(kSendKeysOfChunk);
  ChunkKeysRequestMessage first;
  ASSERT_TRUE(requests[0].header.DecodeControlMessage(first));
  ASSERT_EQ(first.ChunkIndex, 0);

  auto answer = std::make_shared<ChunkKeysResponseMessage>();
  answer->KeyRevPairs = {{"a", "1"}, {"b", "2"}, {"d", "1"}};
  answer->ChunkSize = kRequestedChunkSize;
  Send(requests[0].header.ActionID, answer, true);
  // b (another revision) and d (missing) are asked for; c is removed; e,
  // outside a..d but inside the sender's e..f, stays for that chunk.
  ASSERT_TRUE(pub_->AwaitCount(kSendSomeDocsOfChunk, 1));
  UpdateDocsRequestMessage update;
  ASSERT_TRUE(pub_->MessagesOf(kSendSomeDocsOfChunk)[0].header.DecodeControlMessage(update));
  EXPECT_EQ(update.ChunkIndex, 0);
  EXPECT_EQ(update.DocumentIndices, (std::vector<int64_t>{1, 2}));
  auto left = ShardReader::Open(sender_ctx_, *target_);
  ASSERT_TRUE(left);
  auto docs = left->All(sender_ctx_);
  ASSERT_TRUE(docs);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *docs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "e"}));
  left->Close(sender_ctx_);

  // An answer whose chunk size is not the one asked for starts over.
  auto wrong_size = std::make_shared<ChunkKeysResponseMessage>();
  wrong_size->KeyRevPairs = {{"e", "1"}};
  wrong_size->ChunkSize = 5000;
  Send(requests[1].header.ActionID, wrong_size, true);
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
}

TEST_F(KeyChunkComparison, DocumentsAnswerWithMoreDocumentsThanKeysStartsOver) {
  StartMachine();
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
  auto keys_chunks = std::make_shared<IncrementalSyncResponseMessage>();
  keys_chunks->KeysChunks = {{"a", "d", "h0"}};
  keys_chunks->KeyCount = 5000;
  keys_chunks->ChunkSize = kRequestedChunkSize;
  Send(pub_->MessagesOf(kStartIncrementalSync)[0].header.ActionID, keys_chunks, true);
  ASSERT_TRUE(pub_->AwaitCount(kSendAllDocsOfChunk, 1));
  auto answer = std::make_shared<DocumentsResponseMessage>();
  answer->Documents = record::RawJSONList(std::vector<std::string>{R"({"_key":"a","_id":"orders/a","_rev":"1"})",
                                                                    R"({"_key":"b","_id":"orders/b","_rev":"1"})"});
  answer->KeyRevPairs = {{"a", "1"}};
  answer->ChunkSize = kRequestedChunkSize;
  Send(pub_->MessagesOf(kSendAllDocsOfChunk)[0].header.ActionID, answer, true);
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
  auto target = ShardReader::Open(sender_ctx_, *target_);
  ASSERT_TRUE(target);
  auto docs = target->All(sender_ctx_);
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
  target->Close(sender_ctx_);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
