// The receive-shard state machine on a manual clock with a capturing control
// publisher, with stand-ins for the key-chunk comparison and the WAL apply:
// admission and the start handshake, the keys-chunks wait and its growing
// delay, the sender and counter checks, the failure handshake, the message
// time-out, leader changes and a status that never waits for a step.
#include "tasks/shard/receive_state_machine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>

#include "tasks/shard/codes.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/capturing_publisher.h"

namespace vivodareze::tasks::shard {
namespace {

namespace sm = ::vivodareze::tasks::statemachine;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::CapturingPublisher;
using testing::Published;

constexpr const char* kTask = "recv-task";

// The worker's task service: admission the test switches, a message time-out
// it sets, a validation that fails while told to, and the resets asked for.
class StandInTaskController final : public TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override {
    ++admissionAsks;
    return admitted.load();
  }
  Duration GetMessageTimeout() override { return Duration(timeout_ns.load()); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override { ++removals; }
  Result<void> ResetTask(const Context&, const std::string& database, const std::string& collection,
                         int64_t shard_index) override {
    std::lock_guard lock(mu);
    resets.push_back(fmt::format("{}/{}/{}", database, collection, shard_index));
    return ToResult(resetError);
  }
  Result<void> Validate(const Context&, const std::string&) override {
    std::lock_guard lock(mu);
    return ToResult(validateError);
  }
  void SetTimeout(Duration d) { timeout_ns = d.count(); }

  std::atomic<bool> admitted{true};
  std::atomic<int> admissionAsks{0};
  std::atomic<int> removals{0};
  std::atomic<int64_t> timeout_ns{std::chrono::nanoseconds(std::chrono::hours(100)).count()};
  std::mutex mu;
  Error validateError;
  Error resetError;
  std::vector<std::string> resets;
};

// A data message as received from the send-shard task `sender`.
sm::HeaderMessage Received(const std::string& sender, const std::string& receiver, const std::string& action,
                           int64_t counter, std::shared_ptr<const sm::DataBuilder> body, Time now,
                           int64_t sender_state = 0) {
  auto m = sm::NewDataMessage(sender, receiver, action, sender_state, std::move(body), now);
  m->SetCounter(counter);
  auto text = m->ChunkCreator(uint64_t{1} << 30);
  if (!text) return {};
  auto header = sm::CreateHeaderMessage(std::make_shared<const std::string>(std::move(*text)));
  return header ? std::move(*header) : sm::HeaderMessage{};
}

std::shared_ptr<IncrementalSyncResponseMessage> KeysChunksBody(int chunks, bool avoid = true) {
  auto b = std::make_shared<IncrementalSyncResponseMessage>();
  for (int i = 0; i < chunks; ++i) {
    b->KeysChunks.push_back({fmt::format("key{:04}", i * 10), fmt::format("key{:04}", i * 10 + 9), "hash"});
  }
  b->KeyCount = chunks * 10;
  b->ChunkSize = 10000;
  b->AvoidFailureHandshake = avoid;
  return b;
}

std::shared_ptr<PingMessage> SenderPing() { return std::make_shared<PingMessage>(kDataPing); }

class ReceiveStateMachine : public ::testing::Test {
 protected:
  ReceiveStateMachine() { MakeMachine(); }
  // A new machine (the one before stopped) on the same clock and controller,
  // with a new publisher; without the createActions stand-in when asked.
  void MakeMachine(bool stand_in_actions = true) {
    Stop();
    ended_ = false;
    scope_ = CancelScope(WithCancel(Context::Background(clock_)));
    pub_ = std::make_shared<CapturingPublisher>(clock_);
    receiveStateMachineDeps deps;
    deps.controlPublisher = pub_;
    deps.controlChannel = "control-ch";
    deps.controller = controller_;
    deps.clock = &clock_;
    deps.standIns.compareLocalKeysChunks = [this](const Context&) -> Result<void> {
      ++compares_;
      if (compareHook_) return compareHook_();
      return Ok();
    };
    if (stand_in_actions) {
      deps.standIns.createActions = [this](const Context&) -> Result<bool> {
        ++creates_;
        return actionsComplete_.load();
      };
    }
    deps.standIns.processLoggerEvents = [this](const Context&, const WriteAheadLogEvent& b, size_t size) -> Result<void> {
      std::lock_guard lock(mu_);
      applied_.push_back({b.Events.size(), size});
      return ToResult(applyError_);
    };
    machine_ = NewReceiveStateMachine({7, "shop", "orders", kTask}, std::move(deps));
  }
  ~ReceiveStateMachine() override { Stop(); }

  void Start() {
    run_ = std::thread([this] {
      machine_->Run(scope_.ctx(), [this] { ++cancels_; }, [this] { ++notifies_; });
      ended_ = true;
    });
  }
  void Stop() {
    scope_.Cancel();
    if (run_.joinable()) run_.join();
  }
  void Lead(const std::string& server = "PRMR-1", const std::string& shard = "s100", int index = 3) {
    ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), index, shard, server, nullptr));
  }
  // Waits until the step loop and the ping loop wait. A wake-up that was
  // fired while the loop waited makes it wait once more only to return at
  // once, so a park counts when it lasts over three polls.
  bool Parked(const std::function<bool()>& or_else = [] { return false; }) {
    int seen = 0;
    for (int i = 0; i < 20000; ++i) {
      if (or_else()) return false;
      seen = clock_.PendingTimers() >= 2 ? seen + 1 : 0;
      if (seen >= 3) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Moves the clock once the loops wait.
  void Advance(Duration by) {
    ASSERT_TRUE(Parked());
    clock_.Advance(by);
  }
  // Moves the clock in steps of `step` until `pred` holds or `limit` passed.
  bool AdvanceUntil(Duration limit, Duration step, const std::function<bool()>& pred) {
    for (Duration passed{}; passed < limit; passed += step) {
      // A machine that ended parks no more.
      if (!Parked(pred)) return pred();
      if (pred()) return true;
      clock_.Advance(step);
    }
    return pred();
  }
  bool AwaitStatus(const std::string& text) {
    for (int i = 0; i < 10000; ++i) {
      if (machine_->Status().StatusMessage == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool AwaitEnded() {
    for (int i = 0; i < 10000 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended_;
  }
  void Data(const std::string& sender, const std::string& action, int64_t counter,
            std::shared_ptr<const sm::DataBuilder> body, int64_t sender_state = 0,
            const std::string& receiver = kTask) {
    machine_->ProcessMessage(scope_.ctx(),
                             Received(sender, receiver, action, counter, std::move(body), clock_.Now(), sender_state));
  }
  std::vector<Published> Starts() { return pub_->MessagesOf(kStartIncrementalSync); }
  // Starts with a leader and waits for the first 1001.
  std::string Started() {
    Start();
    Lead();
    EXPECT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
    EXPECT_TRUE(AwaitStatus("waiting for keys chunks"));
    return Starts().back().header.ActionID;
  }
  // Goes on to state 4 through the stand-ins, with the sender "send-A";
  // answers the next counter of that sender.
  int64_t Streaming(bool avoid = true) {
    std::string action = Started();
    actionsComplete_ = true;
    Data("send-A", action, 1, KeysChunksBody(2, avoid));
    EXPECT_TRUE(pub_->AwaitCount(kStartSendingDocumentUpdates, 1));
    EXPECT_TRUE(AwaitStatus("waiting for document updates"));
    return 2;
  }
  std::string StreamAction() { return pub_->MessagesOf(kStartSendingDocumentUpdates).back().header.ActionID; }

  ManualClock clock_;
  std::shared_ptr<CapturingPublisher> pub_;
  std::shared_ptr<StandInTaskController> controller_ = std::make_shared<StandInTaskController>();
  CancelScope scope_{WithCancel(Context::Background(clock_))};
  std::shared_ptr<receiveStateMachine> machine_;
  std::atomic<int> compares_{0};
  std::atomic<int> creates_{0};
  std::atomic<bool> actionsComplete_{false};
  std::function<Result<void>()> compareHook_;
  std::mutex mu_;
  std::vector<std::pair<size_t, size_t>> applied_;
  Error applyError_;
  std::thread run_;
  std::atomic<bool> ended_{false};
  std::atomic<int> cancels_{0};
  std::atomic<int> notifies_{0};
};

TEST(ReceiveStateMachineDelays, BackOffTables) {
  using std::chrono::milliseconds;
  struct Case {
    Duration last, want;
  };
  for (auto c : std::vector<Case>{{Duration::zero(), milliseconds(100)},
                                  {milliseconds(100), milliseconds(150)},
                                  {milliseconds(150), milliseconds(225)},
                                  {seconds(4), seconds(5)},
                                  {seconds(5), seconds(5)}}) {
    EXPECT_EQ(noShardMasterBackoff(c.last), c.want) << FormatDuration(c.last);
  }
  for (auto c : std::vector<Case>{{Duration::zero(), seconds(120)},
                                  {seconds(120), seconds(180)},
                                  {seconds(180), seconds(270)},
                                  {seconds(270), seconds(405)},
                                  {seconds(1500), minutes(30)},
                                  {minutes(30), minutes(30)}}) {
    EXPECT_EQ(recentStartIncrementalSyncDelayBackoff(c.last), c.want) << FormatDuration(c.last);
  }
}

TEST_F(ReceiveStateMachine, WithoutLeaderOnlyWaitsAndNoTimeOutApplies) {
  controller_->SetTimeout(seconds(5));
  Start();
  // 100 ms, 150 ms, 225 ms ... up to 5 s; far past the message time-out.
  ASSERT_FALSE(AdvanceUntil(seconds(120), seconds(1), [&] { return !pub_->MessagesOf(kStartIncrementalSync).empty(); }));
  EXPECT_EQ(machine_->Status().StatusMessage, "starting");
  EXPECT_FALSE(machine_->Status().ShardMasterKnown);
  EXPECT_EQ(controller_->admissionAsks.load(), 0);
}

TEST_F(ReceiveStateMachine, NotAdmittedPingsWithTheRestartFlagEvery30Seconds) {
  controller_->admitted = false;
  Start();
  Lead();
  ASSERT_TRUE(pub_->AwaitCount(kControlPing, 1));
  const Time t0 = pub_->MessagesOf(kControlPing)[0].at;
  AdvanceUntil(seconds(95), seconds(5), [] { return false; });
  std::vector<Duration> later;
  for (const auto& p : pub_->MessagesOf(kControlPing)) {
    if (p.at > t0) later.push_back(p.at - t0);
  }
  EXPECT_EQ(later, (std::vector<Duration>{seconds(30), seconds(60), seconds(90)}));
  for (const auto& p : pub_->MessagesOf(kControlPing)) {
    PingMessage ping;
    ASSERT_TRUE(p.header.DecodeControlMessage(ping));
    EXPECT_TRUE(ping.OutOfSyncRestart);
    EXPECT_EQ(p.header.SenderState, 0);
    EXPECT_EQ(p.header.ActionID, "");
  }
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(machine_->Status().StatusMessage, "starting");

  // Admitted at last: the next step asks the sender to start.
  controller_->admitted = true;
  AdvanceUntil(seconds(30), seconds(5), [] { return false; });
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 1));
  IncrementalSyncRequestMessage body;
  ASSERT_TRUE(Starts()[0].header.DecodeControlMessage(body));
  EXPECT_EQ(body.ChunkSize, 10000);
  EXPECT_TRUE(body.AvoidFailureHandshake);
  EXPECT_EQ(Starts()[0].header.SenderID, kTask);
}

TEST_F(ReceiveStateMachine, FailedValidationEndsInState99WithoutFail) {
  controller_->validateError = New("task is not assigned here");
  Start();
  Lead();
  // The machine ends one step after the validation, 1 ms later. A wake-up
  // from Lead that the loop took before that step leaves it waiting on the
  // manual clock for that millisecond.
  ASSERT_TRUE(AdvanceUntil(seconds(5), seconds(1), [&] { return ended_.load(); }));
  EXPECT_EQ(machine_->Status().Status.value, "cancelling");
  EXPECT_TRUE(pub_->Messages().empty());
  EXPECT_EQ(cancels_.load(), 1);
  EXPECT_EQ(pub_->Closes(), 1);
}

TEST_F(ReceiveStateMachine, RestartHandshakeIDIsUsedByTheNextStartOnly) {
  std::string first = Started();
  EXPECT_EQ(first.size(), 8u);
  Data("send-A", "HANDSHK1", 1, std::make_shared<sm::TypedMessage>(kRestart), 0, "");
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
  EXPECT_EQ(Starts()[1].header.ActionID, "HANDSHK1");
  // A Restart without action: a fresh ID.
  Data("send-A", "", 2, std::make_shared<sm::TypedMessage>(kRestart), 0, "");
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 3));
  std::string third = Starts()[2].header.ActionID;
  EXPECT_EQ(third.size(), 8u);
  EXPECT_NE(third, "HANDSHK1");
  EXPECT_NE(third, first);
}

TEST_F(ReceiveStateMachine, KeysChunksInThreeMessagesMovesOnOnlyWithTheThird) {
  std::string action = Started();
  // The sender's publisher cuts the 5001 into three chunks.
  CapturingPublisher sender(clock_);
  auto body = KeysChunksBody(30);
  auto whole = sm::NewDataMessage("send-A", kTask, action, 1, body, clock_.Now())->ChunkCreator(uint64_t{1} << 30);
  ASSERT_TRUE(whole);
  sender.SetChunkSize(whole->size() / 3 + 20);
  auto m = sm::NewDataMessage("send-A", kTask, action, 1, body, clock_.Now());
  ASSERT_TRUE(sender.PublishMessage(*m));
  auto parts = sender.Messages();
  ASSERT_EQ(parts.size(), 3u);

  // The step loop reports the status once more after its first step, after
  // the status the test waited for is visible: count from when it waits.
  ASSERT_TRUE(Parked());
  int notified = notifies_.load();
  for (int i = 0; i < 2; ++i) {
    machine_->ProcessMessage(scope_.ctx(), parts[i].header);
    EXPECT_EQ(machine_->Status().StatusMessage, "waiting for keys chunks");
  }
  EXPECT_EQ(notifies_.load(), notified + 2);
  EXPECT_EQ(compares_.load(), 0);
  machine_->ProcessMessage(scope_.ctx(), parts[2].header);
  // State 2's comparison (the stand-in) runs, then state 3 waits for actions.
  ASSERT_TRUE(AwaitStatus("incremental sync: updates 0/0/30, removals 0/0/0, pending actions 0"));
  EXPECT_EQ(compares_.load(), 1);
}

TEST_F(ReceiveStateMachine, KeepAliveWithTheExpectedActionPostponesTheRequest) {
  std::string action = Started();
  const Time t0 = clock_.Now();
  // A keep-alive of another action is no sign of life: the request is
  // repeated at the first step after 120 s, that is at 180 s.
  Advance(seconds(60));
  Data("send-A", "otherAct", 1, std::make_shared<sm::TypedMessage>(kKeysChunksKeepAlive));
  EXPECT_EQ(machine_->Status().LastMessage.ToTime(), t0);
  Advance(seconds(60));
  Advance(seconds(60));
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
  EXPECT_EQ(Starts()[1].at - t0, seconds(180));
  action = Starts()[1].header.ActionID;

  // Now the wait is 180 s; a keep-alive at +150 s moves the next request
  // from +240 s to the first step more than 180 s after it (+360 s).
  const Time t1 = Starts()[1].at;
  Advance(seconds(60));
  Advance(seconds(60));
  Advance(seconds(30));
  Data("send-A", action, 2, std::make_shared<sm::TypedMessage>(kKeysChunksKeepAlive));
  EXPECT_EQ(machine_->Status().LastMessage.ToTime(), clock_.Now());
  ASSERT_TRUE(AdvanceUntil(seconds(600), seconds(30), [&] { return Starts().size() == 3; }));
  EXPECT_EQ(Starts()[2].at - t1, seconds(360));
}

TEST_F(ReceiveStateMachine, RequestsAgainWithAGrowingDelay) {
  Started();
  ASSERT_TRUE(AdvanceUntil(hours(3), seconds(30), [&] { return Starts().size() == 9; }));
  // Steps of state 1 come every 60 s; a request is repeated at the first
  // step after the wait (120 s, 180 s, 270 s ... 30 min).
  std::vector<Duration> gaps;
  auto starts = Starts();
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i].at - starts[i - 1].at);
  EXPECT_EQ(gaps, (std::vector<Duration>{seconds(180), seconds(240), seconds(300), seconds(420), seconds(660),
                                         seconds(960), seconds(1380), seconds(1860)}));
}

TEST_F(ReceiveStateMachine, SenderAndCounterChecks) {
  struct Msg {
    std::string sender;
    int64_t counter;
    int64_t type;  // 5998 (ping, out of sync in state 1) or 5999
  };
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    int taken;       // pings that counted as out of sync
    int duplicates;  // duplicate_data_messages
    int futures;     // future_data_messages
    int restarts;    // 1001s after the first
  };
  const std::vector<Case> cases = {
      {"in order", {{"send-A", 5, kDataPing}, {"send-A", 6, kDataPing}}, 2, 0, 0, 0},
      {"duplicate dropped", {{"send-A", 5, kDataPing}, {"send-A", 5, kDataPing}, {"send-A", 4, kDataPing}}, 1, 2, 0, 0},
      {"future restarts, then any counter is taken",
       {{"send-A", 5, kDataPing}, {"send-A", 7, kDataPing}, {"send-A", 3, kDataPing}},
       2,
       0,
       1,
       1},
      {"second sender dropped", {{"send-A", 5, kDataPing}, {"send-B", 6, kDataPing}}, 1, 0, 0, 0},
      {"second sender's Restart taken",
       {{"send-A", 5, kDataPing}, {"send-B", 9, kRestart}, {"send-B", 10, kDataPing}, {"send-A", 6, kDataPing}},
       2,
       0,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMachine();
    Started();
    double out_of_sync = ReceiveOutOfSyncCounter().Value();
    double duplicates = DuplicateDataMessagesCounter().Value();
    double futures = FutureDataMessagesCounter().Value();
    size_t starts = 1;
    for (const auto& m : c.msgs) {
      // Pings claim state 4, which does not fit state 1.
      Data(m.sender, "", m.counter,
           m.type == kRestart ? std::shared_ptr<sm::DataBuilder>(std::make_shared<sm::TypedMessage>(kRestart))
                              : SenderPing(),
           kSendDocumentUpdates, m.type == kRestart ? "" : kTask);
      if (Starts().size() > starts || machine_->Status().StatusMessage == "starting") {
        ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, starts + 1));
        ASSERT_TRUE(AwaitStatus("waiting for keys chunks"));
        starts = Starts().size();
      }
    }
    EXPECT_EQ(ReceiveOutOfSyncCounter().Value() - out_of_sync, c.taken);
    EXPECT_EQ(DuplicateDataMessagesCounter().Value() - duplicates, c.duplicates);
    EXPECT_EQ(FutureDataMessagesCounter().Value() - futures, c.futures);
    EXPECT_EQ(Starts().size() - 1, size_t(c.restarts));
  }
}

TEST_F(ReceiveStateMachine, MessagesNotAddressedToThisTaskAreDropped) {
  Started();
  double out_of_sync = ReceiveOutOfSyncCounter().Value();
  Data("send-A", "", 1, SenderPing(), kSendDocumentUpdates, "other-task");
  // Without receiver only a ping or a Restart passes.
  Data("send-A", "", 1, std::make_shared<sm::TypedMessage>(kKeysChunksKeepAlive), 0, "");
  Data("send-A", "", 1, SenderPing(), kSendDocumentUpdates, "");
  EXPECT_EQ(ReceiveOutOfSyncCounter().Value() - out_of_sync, 1);
  // A sender that fits (state 1) is not counted, nor one that failed.
  Data("send-A", "", 2, SenderPing(), kSendStartRequested);
  Data("send-A", "", 3, SenderPing(), kSendFailed);
  EXPECT_EQ(ReceiveOutOfSyncCounter().Value() - out_of_sync, 1);
}

TEST_F(ReceiveStateMachine, StreamsOnlyBatchesOfTheStreamAction) {
  int64_t counter = Streaming();
  // The first step in state 4 gives the initial-sync place back.
  ASSERT_TRUE(AdvanceUntil(seconds(1), seconds(1), [&] { return controller_->removals.load() > 0; }));
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->DatabaseReadOnly = true;
  Data("send-A", "oldActio", counter++, batch);
  EXPECT_TRUE(applied_.empty());
  Data("send-A", StreamAction(), counter++, batch);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_GT(applied_[0].second, 0u);
  }
  EXPECT_EQ(machine_->Status().Status.value, "running");
  // A failed apply restarts the synchronization.
  applyError_ = New("collection gone");
  Data("send-A", StreamAction(), counter++, batch);
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
}

// Times never set are the zero time in the status, not the Unix epoch
// (shown as "56 years ago"): before Run, and the last data change of a
// shard whose data never changed.
TEST_F(ReceiveStateMachine, TimesNeverSetAreReportedAsTheZeroTime) {
  auto fresh = machine_->Status();
  EXPECT_TRUE(fresh.LastMessage.IsZero());
  EXPECT_TRUE(fresh.LastDataChange.IsZero());
  EXPECT_TRUE(fresh.LastShardMasterChange.IsZero());
  int64_t counter = Streaming();
  auto streaming = machine_->Status();
  EXPECT_FALSE(streaming.LastMessage.IsZero());
  EXPECT_FALSE(streaming.LastShardMasterChange.IsZero());
  EXPECT_TRUE(streaming.LastDataChange.IsZero()) << "no data has changed yet";
  Data("send-A", StreamAction(), counter, std::make_shared<WriteAheadLogEvent>());
  EXPECT_EQ(machine_->Status().LastDataChange.ToTime(), clock_.Now());
}

TEST_F(ReceiveStateMachine, LoggerEventBeforeStreamingIsDropped) {
  std::string action = Started();
  Data("send-A", action, 1, KeysChunksBody(1));
  ASSERT_TRUE(AwaitStatus("incremental sync: updates 0/0/1, removals 0/0/0, pending actions 0"));
  auto batch = std::make_shared<WriteAheadLogEvent>();
  Data("send-A", action, 2, batch);
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(machine_->Status().StatusMessage, "incremental sync: updates 0/0/1, removals 0/0/0, pending actions 0");
}

TEST_F(ReceiveStateMachine, FailedStateRefusesDataTakesFailAndRestartBringsItBack) {
  std::string action = Started();
  machine_->ChangeState(kReceiveFailed, {"disk full", "ignored"});
  // No 5001 arrived yet, so the failure handshake is not avoided: the
  // machine publishes its Fail and waits for the peer's.
  ASSERT_TRUE(pub_->AwaitCount(kFail, 1));
  sm::StringMessage fail(kFail);
  ASSERT_TRUE(pub_->MessagesOf(kFail)[0].header.DecodeControlMessage(fail));
  EXPECT_EQ(fail.Value, "disk full");
  EXPECT_EQ(machine_->Status().Status.value, "failed");
  EXPECT_EQ(machine_->Status().StatusMessage, "disk full");

  // 5002, 5003 and 5010 are refused: none reaches the registry (whose
  // unknown action would restart the machine) or the WAL apply.
  int64_t counter = 1;
  Data("send-A", "act_1", counter++, std::make_shared<ChunkKeysResponseMessage>());
  Data("send-A", "act_1", counter++, std::make_shared<DocumentsResponseMessage>());
  Data("send-A", action, counter++, std::make_shared<WriteAheadLogEvent>());
  Advance(seconds(1));
  EXPECT_EQ(machine_->Status().StatusMessage, "disk full");
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(pub_->MessagesOf(kFail).size(), 1u);

  // A Restart brings it back to 0, and a new start is asked for.
  Data("send-A", "HANDSHK2", counter++, std::make_shared<sm::TypedMessage>(kRestart), 0, "");
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
  EXPECT_EQ(Starts()[1].header.ActionID, "HANDSHK2");
  ASSERT_TRUE(AwaitStatus("waiting for keys chunks"));
  EXPECT_FALSE(ended_.load());
}

TEST_F(ReceiveStateMachine, FailureHandshakeEndsWhenThePeersFailArrives) {
  Started();
  machine_->ChangeState(kReceiveFailed, {"disk full"});
  ASSERT_TRUE(pub_->AwaitCount(kFail, 1));
  Advance(seconds(1));
  Advance(seconds(1));
  EXPECT_FALSE(ended_.load());
  EXPECT_EQ(pub_->MessagesOf(kFail).size(), 1u);
  Data("send-A", "", 1, std::make_shared<sm::StringMessage>(kFail, "sender gave up"), kSendFailed);
  ASSERT_TRUE(AdvanceUntil(seconds(2), seconds(1), [&] { return ended_.load(); }));
  // The peer's reason replaced ours; the state stays 9999.
  EXPECT_EQ(machine_->Status().Status.value, "failed");
  EXPECT_EQ(machine_->Status().StatusMessage, "sender gave up");
  EXPECT_EQ(pub_->MessagesOf(kFail).size(), 1u);
  EXPECT_EQ(cancels_.load(), 1);
  EXPECT_GE(controller_->removals.load(), 1);
}

TEST_F(ReceiveStateMachine, AvoidedFailureHandshakeEndsAtOnce) {
  int64_t counter = Streaming(/*avoid=*/true);
  Data("send-A", "", counter, std::make_shared<sm::StringMessage>(kFail, "source collection dropped"), kSendFailed);
  ASSERT_TRUE(AwaitEnded());
  EXPECT_TRUE(pub_->MessagesOf(kFail).empty());
  EXPECT_EQ(machine_->Status().StatusMessage, "source collection dropped");
}

TEST_F(ReceiveStateMachine, MessageTimeOutFailsWithinTheTimeOutWhileStreaming) {
  controller_->SetTimeout(minutes(5));
  int64_t counter = Streaming();
  Data("send-A", "", counter, SenderPing(), kSendDocumentUpdates);
  const Time last = clock_.Now();
  // State 4 would sleep an hour; the wait is cut at the time-out.
  ASSERT_TRUE(AdvanceUntil(minutes(20), seconds(10), [&] { return ended_.load(); }));
  EXPECT_LE(clock_.Now() - last, minutes(5) + seconds(10));
  EXPECT_EQ(machine_->Status().Status.value, "failed");
  EXPECT_EQ(machine_->Status().StatusMessage, "Did not receive any messages for 5m0s. This is a failure.");
  // Published once, handshake or not, and the machine stops at once.
  ASSERT_EQ(pub_->MessagesOf(kFail).size(), 1u);
  EXPECT_EQ(cancels_.load(), 1);
}

TEST_F(ReceiveStateMachine, LeaderChanges) {
  Start();
  Lead("PRMR-A", "s100", 3);
  // The same first leader again (a new client): no reset.
  ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), 5, "s100", "PRMR-A", nullptr));
  EXPECT_TRUE(controller_->resets.empty());
  // Moved away from the first leader: reset with the stored shard index.
  ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), 9, "s100", "PRMR-B", nullptr));
  EXPECT_EQ(controller_->resets, (std::vector<std::string>{"shop/orders/5"}));
  // A failed reset is answered; a changed shard ID also resets.
  controller_->resetError = New("master unreachable");
  auto r = machine_->OnShardChanged(scope_.ctx(), 5, "s200", "PRMR-A", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can not reset shard: master unreachable");
  EXPECT_EQ(controller_->resets.size(), 2u);
  // No leader known (empty ID): no reset, and the leader counts as unknown.
  controller_->resetError = Error();
  ASSERT_TRUE(machine_->OnShardChanged(scope_.ctx(), 5, "s100", "", nullptr));
  EXPECT_FALSE(machine_->Status().ShardMasterKnown);
  EXPECT_EQ(controller_->resets.size(), 2u);
}

TEST_F(ReceiveStateMachine, AtMost25ChunkRequestsAreOutstanding) {
  MakeMachine(/*stand_in_actions=*/false);
  std::string action = Started();
  // No local chunks: every one of the 30 sender chunks is asked for whole,
  // but no more than 25 at a time.
  Data("send-A", action, 1, KeysChunksBody(30));
  ASSERT_TRUE(AwaitStatus("incremental sync: updates 0/25/30, removals 0/0/0, pending actions 25"));
  Advance(seconds(5));
  ASSERT_TRUE(Parked());
  auto requests = pub_->MessagesOf(kSendAllDocsOfChunk);
  ASSERT_EQ(requests.size(), 25u);
  AllDocumentsRequestMessage first;
  ASSERT_TRUE(requests[0].header.DecodeControlMessage(first));
  ASSERT_TRUE(first.Chunk);
  EXPECT_EQ(first.Chunk->Low, "key0000");
  EXPECT_EQ(requests[24].header.ActionID.substr(8), "_25");

  // An answer the action cannot write (there is no target cluster here)
  // starts the synchronization over and forgets every pending action.
  auto answer = std::make_shared<DocumentsResponseMessage>();
  Data("send-A", requests[3].header.ActionID, 2, answer);
  ASSERT_TRUE(pub_->AwaitCount(kStartIncrementalSync, 2));
  ASSERT_TRUE(AwaitStatus("waiting for keys chunks"));
  // The sender still answers the requests it read before the new start, in
  // many messages: they are dropped, and the new start stands.
  int64_t counter = 3;
  for (int i = 4; i < 25; ++i) Data("send-A", requests[i].header.ActionID, counter++, answer);
  action = Starts().back().header.ActionID;
  Data("send-A", action, counter++, KeysChunksBody(2));
  ASSERT_TRUE(AwaitStatus("incremental sync: updates 0/2/2, removals 0/0/0, pending actions 2"));
  Data("send-A", "unknown_1", counter++, std::make_shared<ChunkKeysResponseMessage>());
  EXPECT_EQ(machine_->Status().StatusMessage, "incremental sync: updates 0/2/2, removals 0/0/0, pending actions 2");
  EXPECT_EQ(Starts().size(), 2u);

  // While the task is being stopped, an answer whose write fails was cut
  // short by the stop: it neither fails the shard nor starts over.
  const auto second = pub_->MessagesOf(kSendAllDocsOfChunk);
  CancelScope stopping(WithCancel(scope_.ctx()));
  stopping.Cancel();
  machine_->ProcessMessage(stopping.ctx(), Received("send-A", kTask, second.back().header.ActionID, counter++, answer,
                                                    clock_.Now(), 2));
  EXPECT_EQ(machine_->Status().StatusMessage, "incremental sync: updates 0/2/2, removals 0/0/0, pending actions 2");
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(ReceiveStateMachine, StatusAnswersWhileAStepHoldsTheMachine) {
  std::string action = Started();
  std::latch entered(1);
  std::latch release(1);
  compareHook_ = [&]() -> Result<void> {
    entered.count_down();
    release.wait();
    return Ok();
  };
  Data("send-A", action, 1, KeysChunksBody(4));
  entered.wait();
  // The comparison holds the machine's lock; Status answers from its snapshot.
  auto s = machine_->Status();
  EXPECT_EQ(s.StatusMessage, "received keys chunks");
  EXPECT_EQ(s.Status.value, "initial-sync");
  release.count_down();
  ASSERT_TRUE(AwaitStatus("incremental sync: updates 0/0/4, removals 0/0/0, pending actions 0"));
}

}  // namespace
}  // namespace vivodareze::tasks::shard
