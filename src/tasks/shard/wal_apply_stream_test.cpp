// Write-ahead-log batches taken by the receive machine while it streams,
// written into an emulated target: a batch split into chunks is applied
// once it is whole, the in-sync flag reaches the status, and a write that
// fails for good ends the shard as failed instead of restarting it.
#include <gtest/gtest.h>

#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/testing/chunk_action_target.h"
#include "tasks/shard/testing/messages.h"
#include "tasks/shard/wal_apply.h"

namespace vivodareze::tasks::shard {
namespace wal_apply_stream_test {

namespace sdb = ::vivodareze::sorveldb;
using testing::CapturingPublisher;
using testing::EmulatedTarget;
using testing::ReceivedDataMessages;

constexpr const char* kTask = "recv-stream";
constexpr const char* kSender = "send-stream";

// The revision is "r" plus the key, which lets the tests recognise a document in the target, as
// "ra" for a. The 200 characters of text make three events too long for two chunks of 300 bytes.
sdb::LoggerEvent Event(int64_t type, const std::string& key) {
  sdb::LoggerEvent e;
  e.Type = type;
  e.Data = fmt::format(R"({{"_key":"{}","_id":"orders/{}","_rev":"r{}","text":"{}"}})", key, key, key,
                        std::string(200, 'x'));
  return e;
}

// Takes a real receive machine through its start-up until it reports "running", so that each test
// begins with an open stream to send batches to.
class WALApplyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = EmulatedTarget::Start({});
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    target_ = std::move(*t);
    shard_ = target_->Shards().at(0);
    receiveStateMachineDeps deps;
    deps.client = target_->Coordinator();
    deps.controlPublisher = pub_;
    deps.controller = std::make_shared<testing::FakeTaskController>();
    deps.clock = &clock_;
    // The chunk phase is not under test here.
    deps.standIns.compareLocalKeysChunks = [](const Context&) -> Result<void> { return Ok(); };
    deps.standIns.createActions = [](const Context&) -> Result<bool> { return true; };
    machine_ = NewReceiveStateMachine({7, "shop", "orders", kTask}, std::move(deps));
    // The machine runs on a thread of its own, while the tests hand it messages from the test's
    // thread. Its effects are therefore awaited where they may come later.
    run_ = std::thread([this] { machine_->Run(scope_.ctx(), [] {}, [] {}); });
    auto leader = target_->Leader(shard_);
    ASSERT_TRUE(leader.has_value());
    auto s = target_->cluster().data().GetShard(shard_);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), 0, shard_, s->servers.front(), *leader).has_value());

    ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
    auto chunks = std::make_shared<IncrementalSyncResponseMessage>();
    chunks->KeysChunks = {{"a", "z", "h"}};
    chunks->KeyCount = 5000;
    chunks->ChunkSize = 10000;
    chunks->AvoidFailureHandshake = true;
    // The answer carries the action ID of the request just published, which ties it to that
    // request.
    Send(ctx(), pub_->MessagesOf(kStartIncrementalSync).back().header.ActionID, chunks);
    // The step after the (stood-in) comparison asks for the stream.
    for (int i = 0; i < 200 && pub_->MessagesOf(kStartSendingDocumentUpdates).empty(); ++i) {
      // Time moves only when the test moves it. Waiting for a timer first keeps the clock from
      // being advanced before the machine waits on it.
      ASSERT_TRUE(clock_.AwaitTimers(1));
      clock_.Advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(pub_->AwaitCount(kStartSendingDocumentUpdates, 1));
    // Batches are sent under this action ID, so it has to be read before a test can stream
    // anything.
    stream_ = pub_->MessagesOf(kStartSendingDocumentUpdates).back().header.ActionID;
    ASSERT_TRUE(AwaitStatus([](const client::SynchronizationStatus& s) { return s.Status.value == "running"; }));
  }
  // The scope is cancelled before the join, or Run would have no reason to return. The joinable
  // check covers a SetUp that stopped before the thread was started.
  void TearDown() override {
    scope_.Cancel();
    if (run_.joinable()) run_.join();
  }

  const Context& ctx() { return scope_.ctx(); }

  // The default chunk size of 1 GiB keeps a body in a single message; a small one splits it.
  void Send(const Context& ctx, const std::string& action, std::shared_ptr<const tasks::statemachine::DataBuilder> body,
            uint64_t chunk_size = uint64_t{1} << 30) {
    auto messages = ReceivedDataMessages(kSender, kTask, action, std::move(body), true, chunk_size);
    for (auto& m : messages) {
      // Counters follow on from one message to the next.
      m.Counter = ++counter_;
      machine_->ProcessMessage(ctx, m);
    }
  }

  // Polls in real time, not on the manual clock, for at least 20 s (10000 rounds of 2 ms) before
  // it gives up.
  bool AwaitStatus(const std::function<bool(const client::SynchronizationStatus&)>& pred) {
    for (int i = 0; i < 10000; ++i) {
      if (pred(machine_->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Declared before the scope and the publisher, which are initialised from it: members are
  // initialised in the order of their declaration.
  ManualClock clock_;
  CancelScope scope_{WithCancel(Context::Background(clock_))};
  std::unique_ptr<EmulatedTarget> target_;
  std::string shard_;
  std::shared_ptr<CapturingPublisher> pub_ = std::make_shared<CapturingPublisher>(clock_);
  std::shared_ptr<receiveStateMachine> machine_;
  std::thread run_;
  std::string stream_;
  int64_t counter_ = 0;
};

TEST_F(WALApplyStream, SplitBatchesAreAppliedWholeAndAnEmptyReadOnlyBatchMeansInSync) {
  ASSERT_TRUE(target_->Insert(R"([{"_key":"x","_id":"orders/x","_rev":"1"}])").has_value());
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->Events = {Event(kEventInsert, "a"), Event(kEventReplace, "b"), Event(kEventRemove, "x")};
  // Makes sure that 300 bytes really split this batch; otherwise the test would pass without
  // covering the joining of chunks.
  ASSERT_GT(ReceivedDataMessages(kSender, kTask, stream_, batch, true, 300).size(), 2u);
  Send(ctx(), stream_, batch, 300);
  // Checked without waiting: the batch has to be applied by the time Send returns. x was put in
  // beforehand so that the removal has something to remove.
  EXPECT_EQ(target_->AllDocuments(), (std::map<std::string, std::string>{{"a", "ra"}, {"b", "rb"}}));
  EXPECT_FALSE(machine_->Status().InSync);

  auto idle = std::make_shared<WriteAheadLogEvent>();
  idle->DatabaseReadOnly = true;
  Send(ctx(), stream_, idle);
  EXPECT_TRUE(machine_->Status().InSync);
  // The same batch again, in one message. Its events clear the flag, and removing x, which is
  // already gone, must not fail the shard.
  Send(ctx(), stream_, batch);
  EXPECT_FALSE(machine_->Status().InSync);
  EXPECT_EQ(machine_->Status().Status.value, "running");
}

TEST_F(WALApplyStream, AStoreThatFailsForGoodFailsTheShardWithoutARestart) {
  ASSERT_TRUE(target_->FailCoordinatorPaths("/_db/shop/_api/document", 500).has_value());
  auto batch = std::make_shared<WriteAheadLogEvent>();
  // The removal of b pushes out the pending store of a. That store fails, so the removal is not
  // sent.
  batch->Events = {Event(kEventInsert, "a"), Event(kEventRemove, "b")};
  // The retry may not outlast the context: its deadline on the manual clock
  // ends it after the first attempt.
  auto [short_ctx, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(1));
  // Nothing in this test advances the clock, so the context does not run out and the error counts
  // as the shard's failure, not as the end of the task.
  Send(short_ctx, stream_, batch);
  cancel();

  ASSERT_TRUE(AwaitStatus([](const client::SynchronizationStatus& s) { return s.Status.value == "failed"; }));
  std::string reason = machine_->Status().StatusMessage;
  EXPECT_TRUE(reason.starts_with("Failed to restore documents: ")) << reason;
  EXPECT_NE(reason.find("500"), std::string::npos) << reason;
  EXPECT_TRUE(target_->AllDocuments().empty());
  // Failed, not started over.
  EXPECT_EQ(pub_->MessagesOf(kStartIncrementalSync).size(), 1u);
}

}  // namespace wal_apply_stream_test
}  // namespace vivodareze::tasks::shard
