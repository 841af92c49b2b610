// The send-shard state machine on a manual clock, with stand-ins for the
// leader and the cluster service: the handshake and its restarts, the
// counter and sender checks, pings, leader changes, failures and the
// message time-out.
#include "tasks/shard/send_state_machine.h"

#include <gtest/gtest.h>

#include "tasks/shard/codes.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/send_driver.h"

namespace vivodareze::tasks::shard {
namespace {

using testing::Published;
using testing::SendDriver;

// A leader that cannot be read: the snapshot of state 1 fails and is tried
// again every second.
class UnreachableLeader final : public ShardLeader {
 public:
  Result<void> OpenDatabase(const Context&, const std::string&) override { return Failure(New("leader unreachable")); }
  std::shared_ptr<sorveldb::Replication> Replication() override { return nullptr; }
  Result<CollectionIdentity> CollectionProperties(const Context&, const std::string&, const std::string&) override {
    return Failure(New("leader unreachable"));
  }
  std::vector<std::string> Endpoints() const override { return {"tcp://127.0.0.1:1"}; }
};

class StandInCluster final : public ShardCluster {
 public:
  std::string Mode() const override { return "full"; }
  std::pair<int64_t, bool> GetRebootID(const std::string&) const override { return {1, true}; }
  Result<std::shared_ptr<WALSource>> GetLoggerMonitor(const Context&, const std::string&, const std::string&,
                                                      int64_t) override {
    return Failure(New("no log here"));
  }
};

std::shared_ptr<IncrementalSyncRequestMessage> StartRequest(bool avoid = true) {
  auto b = std::make_shared<IncrementalSyncRequestMessage>();
  b->ChunkSize = 10000;
  b->AvoidFailureHandshake = avoid;
  return b;
}

std::shared_ptr<PingMessage> Ping(bool restart = false) {
  auto b = std::make_shared<PingMessage>(kControlPing);
  b->OutOfSyncRestart = restart;
  return b;
}

class SendStateMachine : public ::testing::Test {
 protected:
  void Lead(const std::string& server = "PRMR-1", const std::string& shard = "s100") {
    ASSERT_TRUE(d_.machine->OnShardChanged(d_.scope.ctx(), 0, shard, server, std::make_shared<UnreachableLeader>()));
  }
  // Moves the clock once the step loop and the ping loop wait.
  void Advance(Duration by) {
    ASSERT_TRUE(clock_.AwaitTimers(2));
    clock_.Advance(by);
  }
  std::vector<Published> Restarts() { return d_.pub->MessagesOf(kRestart); }
  // Starts, waits for the first Restart, and takes a 1001 from "recv-A".
  std::string Handshake() {
    d_.Start();
    Lead();
    EXPECT_TRUE(d_.pub->AwaitCount(kRestart, 1));
    std::string handshake = Restarts().at(0).header.ActionID;
    d_.Control("recv-A", handshake, 1, StartRequest());
    EXPECT_TRUE(d_.AwaitStatus("receiver has requested a start"));
    return handshake;
  }

  ManualClock clock_;
  Time start_ = clock_.Now();
  SendDriver d_{clock_, std::make_shared<StandInCluster>()};
};

// A task whose Run never got going (its shard was registered already)
// reports its machine's status as made: no time in it was ever set, and it
// must not read as the Unix epoch.
TEST_F(SendStateMachine, TimesNeverSetAreReportedAsTheZeroTime) {
  auto fresh = d_.machine->Status();
  EXPECT_TRUE(fresh.LastMessage.IsZero());
  EXPECT_TRUE(fresh.LastShardMasterChange.IsZero());
  d_.Start();
  EXPECT_TRUE(clock_.AwaitTimers(2));
  auto running = d_.machine->Status();
  EXPECT_EQ(running.LastMessage.ToTime(), start_);
  EXPECT_EQ(running.LastShardMasterChange.ToTime(), start_);
  EXPECT_TRUE(running.LastDataChange.IsZero());
}

TEST_F(SendStateMachine, RestartsWithItsHandshakeUntilAStartRequestCarriesIt) {
  d_.Start();
  // No leader yet: nothing is sent, and a 1001 is ignored but its counter
  // is kept.
  Advance(seconds(10));
  d_.Control("recv-A", "whatever", 1, StartRequest());
  EXPECT_TRUE(d_.pub->Messages().empty());
  double duplicates = DuplicateControlMessagesCounter().Value();
  d_.Control("recv-A", "", 1, Ping());
  EXPECT_EQ(DuplicateControlMessagesCounter().Value(), duplicates + 1);

  Lead();
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 1));
  const Time first = Restarts()[0].at;
  const std::string handshake = Restarts()[0].header.ActionID;
  EXPECT_EQ(handshake.size(), 8u);
  EXPECT_EQ(Restarts()[0].header.ReceiverID, "");
  EXPECT_EQ(Restarts()[0].header.SenderID, "send-task");

  // Without a 1001 the Restart repeats when the time since the change to
  // state 0 reaches the restart time-out, which doubles each time: 30 s,
  // 60 s, 120 s, 240 s after the change.
  for (Duration step : {seconds(30), seconds(30), seconds(60), seconds(120)}) {
    size_t before = Restarts().size();
    Advance(step - seconds(1));
    EXPECT_EQ(Restarts().size(), before);
    Advance(seconds(1));
    ASSERT_TRUE(d_.pub->AwaitCount(kRestart, before + 1));
  }
  std::vector<Duration> at;
  for (const auto& r : Restarts()) at.push_back(r.at - first);
  EXPECT_EQ(at, (std::vector<Duration>{seconds(0), seconds(30), seconds(60), seconds(120), seconds(240)}));
  for (const auto& r : Restarts()) EXPECT_EQ(r.header.ActionID, handshake);

  d_.Control("recv-A", "NotMine1", 2, StartRequest());
  EXPECT_EQ(d_.machine->Status().StatusMessage, "waiting for receiver to request a start");
  d_.Control("recv-A", handshake, 3, StartRequest());
  EXPECT_EQ(d_.machine->Status().StatusMessage, "receiver has requested a start");

  // Once taken, Restarts carry no action and go to the receiver.
  d_.Control("recv-A", "", 9, Ping());  // a gap: forced restart
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 6));
  EXPECT_EQ(Restarts().back().header.ActionID, "");
  EXPECT_EQ(Restarts().back().header.ReceiverID, "recv-A");
  EXPECT_EQ(Restarts().back().text.find("\"action\""), std::string::npos);
}

TEST_F(SendStateMachine, CounterTable) {
  Handshake();  // counter 1 taken
  struct Step {
    const char* what;
    int64_t counter;
    bool start_request;  // else a ping
    const char* status_after;
    int duplicates, futures;  // counted by this message
  };
  const Step steps[] = {
      {"duplicate dropped", 1, false, "receiver has requested a start", 1, 0},
      {"next taken", 2, false, "receiver has requested a start", 0, 0},
      {"gap restarts", 4, false, "waiting for receiver to request a start", 0, 1},
      {"after a restart any counter is taken", 9, true, "receiver has requested a start", 0, 0},
      {"a gap on 1001 is taken", 12, true, "receiver has requested a start", 0, 0},
      {"older than the 1001 dropped", 11, false, "receiver has requested a start", 1, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    double dup = DuplicateControlMessagesCounter().Value();
    double fut = FutureControlMessagesCounter().Value();
    d_.Control("recv-A", "act", s.counter, s.start_request ? std::shared_ptr<tasks::statemachine::DataBuilder>(StartRequest())
                                                           : std::shared_ptr<tasks::statemachine::DataBuilder>(Ping()));
    EXPECT_EQ(d_.machine->Status().StatusMessage, s.status_after);
    EXPECT_EQ(DuplicateControlMessagesCounter().Value(), dup + s.duplicates);
    EXPECT_EQ(FutureControlMessagesCounter().Value(), fut + s.futures);
  }
}

TEST_F(SendStateMachine, AControlMessageOfAnotherTaskGetsARestartAddressedToIt) {
  Handshake();
  d_.Control("recv-B", "", 1, Ping());
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 2));
  EXPECT_EQ(Restarts().back().header.ReceiverID, "recv-B");
  EXPECT_EQ(d_.machine->Status().StatusMessage, "waiting for receiver to request a start");
  // The new task's 1001 is taken (the restart set the last counter to 0).
  d_.Control("recv-B", "act-B", 1, StartRequest());
  EXPECT_EQ(d_.machine->Status().StatusMessage, "receiver has requested a start");
}

TEST_F(SendStateMachine, PingsOutOfSync) {
  Handshake();
  double out = SendOutOfSyncCounter().Value();
  d_.Control("recv-A", "", 2, Ping(), /*sender_state=*/1);  // fits state 1
  d_.Control("recv-A", "", 3, Ping(), /*sender_state=*/9999);  // a failed peer never counts
  EXPECT_EQ(SendOutOfSyncCounter().Value(), out);
  d_.Control("recv-A", "", 4, Ping(), 0);
  EXPECT_EQ(SendOutOfSyncCounter().Value(), out + 1);
  EXPECT_EQ(d_.machine->Status().StatusMessage, "receiver has requested a start");

  // With the restart flag the sender goes back to 0; its Restart follows
  // only once the restart time-out has passed since that change.
  d_.Control("recv-A", "", 5, Ping(true), 0);
  EXPECT_EQ(SendOutOfSyncCounter().Value(), out + 2);
  ASSERT_TRUE(d_.AwaitStatus("waiting for receiver to request a start"));
  const Time changed = clock_.Now();
  Advance(seconds(29));
  EXPECT_EQ(Restarts().size(), 1u);
  Advance(seconds(1));
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 2));
  EXPECT_EQ(Restarts().back().at - changed, seconds(30));
}

TEST_F(SendStateMachine, LeaderAndShardChanges) {
  struct Notice {
    std::string shard, server;
  };
  struct Case {
    const char* what;
    std::vector<Notice> notices;
    bool cancelled;
    bool leader_known;
  };
  const Case cases[] = {
      {"leader moves to another server", {{"s1", "PRMR-1"}, {"s1", "PRMR-2"}}, true, true},
      {"leader lost and back on the first server", {{"s1", "PRMR-1"}, {"s1", ""}, {"s1", "PRMR-1"}}, false, true},
      {"leader lost", {{"s1", "PRMR-1"}, {"s1", ""}}, false, false},
      {"first leader only known later", {{"s1", ""}, {"s1", "PRMR-2"}}, false, true},
      {"shard ID changes", {{"s1", "PRMR-1"}, {"s2", "PRMR-1"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendDriver d(clock_, std::make_shared<StandInCluster>());
    for (const auto& n : c.notices) {
      ASSERT_TRUE(d.machine->OnShardChanged(d.scope.ctx(), 0, n.shard, n.server, std::make_shared<UnreachableLeader>()));
    }
    auto status = d.machine->Status();
    EXPECT_EQ(status.StatusMessage, c.cancelled ? "task has been cancelled" : "waiting for receiver to request a start");
    EXPECT_EQ(status.Status.String(), "initial-sync");
    if (!c.cancelled) {
      EXPECT_EQ(status.ShardMasterKnown, c.leader_known);
    }
  }
}

TEST_F(SendStateMachine, ACancelledMachineEndsItsRun) {
  d_.Start();
  Lead("PRMR-1");
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 1));
  Lead("PRMR-2");
  ASSERT_TRUE(d_.AwaitEnded());
  EXPECT_EQ(d_.Cancels(), 1);
  EXPECT_EQ(d_.pub->Closes(), 1);
  // In state 99 nothing is taken.
  d_.Control("recv-A", Restarts()[0].header.ActionID, 1, StartRequest());
  EXPECT_EQ(d_.machine->Status().StatusMessage, "task has been cancelled");
}

TEST_F(SendStateMachine, AFailedValidationCancelsWithoutRestart) {
  d_.controller->SetValidateError(New("task abc no longer assigned to me"));
  d_.Start();
  Lead();
  ASSERT_TRUE(d_.AwaitEnded());
  EXPECT_TRUE(d_.pub->Messages().empty());
  EXPECT_EQ(d_.machine->Status().StatusMessage, "task has been cancelled");
  EXPECT_EQ(d_.controller->Validations(), 1);
}

TEST_F(SendStateMachine, FailureHandshake) {
  struct Case {
    const char* what;
    bool avoid;
    size_t own_fails;
  };
  for (const Case& c : {Case{"avoided", true, 0}, Case{"own Fail once the peer's arrived", false, 1}}) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    SendDriver d(clock, std::make_shared<StandInCluster>());
    d.Start();
    ASSERT_TRUE(d.machine->OnShardChanged(d.scope.ctx(), 0, "s1", "PRMR-1", std::make_shared<UnreachableLeader>()));
    ASSERT_TRUE(d.pub->AwaitCount(kRestart, 1));
    d.Control("recv-A", d.pub->MessagesOf(kRestart)[0].header.ActionID, 1, StartRequest(c.avoid));
    d.Control("recv-A", "", 2, std::make_shared<tasks::statemachine::StringMessage>(kFail, "disk full on target"));
    ASSERT_TRUE(d.AwaitEnded());
    auto status = d.machine->Status();
    EXPECT_EQ(status.Status.String(), "failed");
    EXPECT_EQ(status.StatusMessage, "disk full on target");
    auto fails = d.pub->MessagesOf(kFail);
    ASSERT_EQ(fails.size(), c.own_fails);
    if (!fails.empty()) {
      EXPECT_EQ(fails[0].header.ReceiverID, "") << "the receiver's Fail already arrived";
      EXPECT_NE(fails[0].text.find(R"("value":"disk full on target")"), std::string::npos) << fails[0].text;
    }
  }
}

TEST_F(SendStateMachine, UnreadableFailIsTakenWithItsOwnReason) {
  Handshake();
  auto raw = testing::ReceivedControlMessage("recv-A", "", 0, 2, std::make_shared<tasks::statemachine::TypedMessage>(kFail),
                                             clock_.Now());
  // A body that is not an object.
  std::string text = *raw.encodedMsg;
  text.replace(text.find("\"data\":{}"), 9, "\"data\":[1]");
  auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(text));
  ASSERT_TRUE(header) << text;
  d_.machine->ProcessMessage(d_.scope.ctx(), *header);
  EXPECT_EQ(d_.machine->Status().StatusMessage, "could not be deserialized");
}

TEST_F(SendStateMachine, ChangeStateToFailedKeepsTheReason) {
  d_.machine->ChangeState(kStateFailed, {"invalid message version 0.4", "ignored"});
  auto status = d_.machine->Status();
  EXPECT_EQ(status.Status.String(), "failed");
  EXPECT_EQ(status.StatusMessage, "invalid message version 0.4");
}

// The restart wait doubles (30, 60, 120, 240 s ...), yet a silent receiver
// is noticed within the message time-out plus one step, also when the
// time-out was lowered after the machine began waiting.
TEST_F(SendStateMachine, MessageTimeOutIsNoticedInTimeWhileRestarting) {
  d_.Start();
  Lead();
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 1));
  Advance(seconds(30));
  ASSERT_TRUE(d_.pub->AwaitCount(kRestart, 2));
  // Lowered from the first 3600 s while the machine waits.
  d_.controller->SetMessageTimeout(seconds(300));
  for (int i = 0; i < 400 && !d_.Ended(); ++i) {
    if (!clock_.AwaitTimers(2, std::chrono::milliseconds(200))) continue;
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(d_.AwaitEnded());
  auto fails = d_.pub->MessagesOf(kFail);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_LE(fails[0].at - start_, seconds(301));
  EXPECT_GT(fails[0].at - start_, seconds(300));
  // Restarts at 30, 60, 120 and 240 s after the change, none later.
  EXPECT_EQ(Restarts().size(), 5u);
  EXPECT_NE(fails[0].text.find(R"("value":"Did not receive any messages for 5m0s. This is a failure.")"),
            std::string::npos)
      << fails[0].text;
  EXPECT_EQ(d_.machine->Status().Status.String(), "failed");
}

}  // namespace
}  // namespace vivodareze::tasks::shard
