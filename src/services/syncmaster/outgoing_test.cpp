/*
 * Drives the outgoing side of the synchronization service against an emulated cluster and checks
 * what it stores, which server mode the source ends up in and which tasks it registers or cancels.
 * Requests go in through the service's public calls, while the loop work is done by hand:
 * TargetPass and ShardPass take a fresh copy of the state and run one update on it, so each test
 * decides when a step happens. SetStatus and SetShardStatus write a status directly where the
 * route to it is not under test. The fakes share the outcome: tasks_ and topics_ keep journals,
 * and bed_.agency can be told to fail writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/status_error.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/accepting_tasks.h"
#include "services/syncmaster/testing/recording_services.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::outgoing_test {
namespace {

using client::SyncStatus;

// The inventory channel is derived from the ID, so "T1" gives "inv-T1", the name that tests expect
// in both the topic journal and the registered task.
client::OutgoingSynchronizationRequest Request(const std::string& id, const std::string& endpoint = "https://t:1") {
  client::OutgoingSynchronizationRequest r;
  r.ID = id;
  r.Target = client::Endpoint{endpoint};
  r.Channels.Inventory = "inv-" + id;
  r.MessageQueueConfig.Endpoints = client::Endpoint{endpoint};
  return r;
}

// The database is fixed to "db", as in AddShard and Shard, so a report meets a shard made by
// AddShard when target, collection and index agree. An empty collection makes an entry the service
// must refuse.
client::SynchronizationShardStatusRequestEntry Report(const std::string& target, const std::string& collection,
                                                      int64_t index, const char* status) {
  client::SynchronizationShardStatusRequestEntry e;
  e.RemoteID = target;
  e.Database = "db";
  e.Collection = collection;
  e.ShardIndex = index;
  e.Status.Status = SyncStatus{status};
  return e;
}

// One source data center's synchronization service on an emulated cluster,
// with workers that accept every task.
class OutgoingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed_.Init([this](synchronizationServiceConfig& c) {
      c.database = bed_.cluster->Client();
      c.taskAPI = &tasks_;
      c.mq = topics_.get();
    }));
  }

  const Context& ctx() { return bed_.harness.ctx(); }
  synchronizationService& svc() { return bed_.service; }

  // A failed read comes back as text starting with "error: ", so a comparison with a mode fails
  // and shows the cause instead of dereferencing an empty result.
  std::string Mode() {
    auto mode = bed_.cluster->Client()->ClientV2()->ServerMode(ctx());
    return mode ? mode->value : "error: " + mode.error().Text();
  }
  // Goes straight to the cluster, past the service, which lets a test set a mode that no barrier
  // accounts for and see whether the service touches it.
  void SetMode(const char* mode) {
    ASSERT_TRUE(bed_.cluster->Client()->ClientV2()->SetServerMode(ctx(), ServerMode{mode}));
  }

  // The result is a copy from the moment of the call, so it has to be fetched again after every
  // step. An unknown ID records a failure and yields a default state, which lets the test run on.
  OutgoingSynchronizationState Target(const std::string& id) {
    auto t = svc().cloneOutgoingTarget(id);
    EXPECT_TRUE(t) << id;
    return t ? *t : OutgoingSynchronizationState{};
  }
  // The optional shard map is checked before the lookup, since a target may have no map at all. A
  // missing shard records a failure and returns a default state rather than letting at() throw.
  ShardSynchronizationState Shard(const std::string& id, const std::string& collection, int64_t index = 0) {
    auto t = Target(id);
    if (!t.Shards || !t.Shards->contains(MakeShardKey("db", collection, index))) {
      ADD_FAILURE() << "no shard " << collection;
      return {};
    }
    return t.Shards->at(MakeShardKey("db", collection, index));
  }
  // A registered target, moved to status.
  void AddTarget(const std::string& id, const char* status = "running") {
    // Registration leaves the target "initializing"; the second step overwrites that, so tests can
    // start from any status without running passes.
    ASSERT_TRUE(svc().OutgoingSynchronization(ctx(), Request(id)));
    SetStatus(id, status);
  }
  void SetStatus(const std::string& id, const char* status) {
    ASSERT_TRUE(bed_.Update(false, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.UpdateTarget(id, [&](OutgoingSynchronizationState& t) { t.Status = SyncStatus{status}; });
      return ShardChanges{};
    }));
  }
  void SetShardStatus(const std::string& id, const std::string& collection, const char* status) {
    ASSERT_TRUE(bed_.Update(false, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.UpdateTarget(id, [&](OutgoingSynchronizationState& t) {
        (void)t.UpdateShardState("db", collection, 0,
                                 [&](ShardSynchronizationState& sh, const ShardKey&) { sh.Status = SyncStatus{status}; });
      });
      // Names the one shard that was touched, where SetStatus above reports no shard changes.
      return ShardChanges{{MakeShardKey("db", collection, 0)}};
    }));
  }
  // The suffix picks both channels: "2" gives "ctl2" and "data2". Calling again with the same
  // suffix repeats the request, another suffix asks for new channels.
  Result<void> AddShard(const std::string& id, const std::string& collection, const std::string& channel = "1") {
    return svc().OutgoingSynchronizeShard(ctx(), id, "db", collection, 0, "ctl" + channel, "data" + channel);
  }
  Result<void> TargetPass(const std::string& id) {
    return svc().updateOutgoingSynchronizationTasks(ctx(), Target(id));
  }
  // The duration tells when the shard wants its next pass: in these tests 1 ms after registering a
  // task, 1 s while the task is unassigned, 10 s while old tasks are stopping, and zero once the
  // shard has moved on or is gone.
  Result<Duration> ShardPass(const std::string& id, const std::string& collection) {
    return svc().updateOutgoingSynchronizationShardTasks(ctx(), id, Shard(id, collection));
  }
  // Cancels the target and runs its passes until it is gone.
  void CancelAndRemove(const std::string& id, const char* sourceMode = "") {
    // One pass is enough here because tasks_ drops a cancelled task at once, unless a test has set
    // KeepCancelled. The last assertion catches a target that needed more.
    ASSERT_TRUE(svc().CancelOutgoingSynchronization(ctx(), id, ServerMode{sourceMode}));
    ASSERT_TRUE(TargetPass(id));
    ASSERT_FALSE(svc().cloneOutgoingTarget(id));
  }

  testing::SyncBed bed_;
  testing::AcceptingTasks tasks_;
  std::shared_ptr<testing::RecordingServices> topics_ = std::make_shared<testing::RecordingServices>();
};

// ---- Control -------------------------------------------------------------------

TEST_F(OutgoingTest, TheEmptyTargetIDIsRefusedEverywhereAndStoresNothing) {
  // The incoming side uses the empty ID for its own tasks and tokens.
  auto registered = svc().OutgoingSynchronization(ctx(), Request(""));
  ASSERT_FALSE(registered);
  EXPECT_TRUE(client::IsStatusErrorWithCode(registered.error(), 400)) << registered.error().Text();
  EXPECT_NE(registered.error().Text().find("remote ID missing"), std::string::npos);
  // An empty journal shows that the ID is checked before the inventory topic is ensured.
  EXPECT_TRUE(topics_->Journal().empty());
  // The target map may be unset or present but empty; both count as nothing stored. The fresh load
  // after it checks the persisted copy as well.
  EXPECT_FALSE(svc().CloneState().Outgoing.Targets.has_value() && !svc().CloneState().Outgoing.Targets->empty());
  EXPECT_TRUE(bed_.LoadFresh()->TargetIDs().empty());

  // The calls run while this list is being built, one after the other, and the loop merely
  // inspects their results. None depends on another, as each must be refused.
  const std::vector<std::pair<const char*, Result<void>>> calls = {
      {"barrier", svc().CreateOutgoingSynchronizationBarrier(ctx(), "")},
      {"release", svc().CancelOutgoingSynchronizationBarrier(ctx(), "")},
      {"shard", svc().OutgoingSynchronizeShard(ctx(), "", "db", "c", 0, "ctl", "data")},
      {"cancel shard", svc().CancelOutgoingSynchronizeShard(ctx(), "", "db", "c", 0)},
      {"reset", svc().OutgoingResetShardSynchronization(ctx(), "", "db", "c", 0, "ctl", "data")},
  };
  for (const auto& [name, r] : calls) {
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 400)) << name;
  }
  // Kept out of the table because its answer differs: cancelling a target looks the ID up and
  // reports 404, where the other calls reject the empty ID with 400.
  auto cancel = svc().CancelOutgoingSynchronization(ctx(), "", ServerMode{});
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(client::IsStatusErrorWithCode(cancel.error(), 404));
}

TEST_F(OutgoingTest, ARepeatedRegistrationKeepsTheFirstAndACancelKeepsItsFirstServerMode) {
  ASSERT_TRUE(svc().OutgoingSynchronization(ctx(), Request("T1", "https://first:1")));
  EXPECT_EQ(Target("T1").Status.value, "initializing");
  EXPECT_EQ(topics_->Entries("ensure topic"), std::vector<std::string>{"ensure topic inv-T1"});
  // The second request names another endpoint, yet it succeeds without an agency write, so a
  // retried registration can't redirect a target that already exists.
  const auto writes = bed_.WritesOf([&] {
    ASSERT_TRUE(svc().OutgoingSynchronization(ctx(), Request("T1", "https://second:1")));
  });
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(Target("T1").Request.Target, client::Endpoint{"https://first:1"});

  ASSERT_TRUE(svc().CancelOutgoingSynchronization(ctx(), "T1", ServerMode{"readonly"}));
  // Accepted, but without effect on the wish: the mode stays "readonly" from the first cancel, as
  // checked below.
  ASSERT_TRUE(svc().CancelOutgoingSynchronization(ctx(), "T1", ServerMode{"default"}));
  EXPECT_EQ(Target("T1").Status.value, "cancelling");
  EXPECT_EQ(Target("T1").SourceServerMode.value, "readonly");
  auto unknown = svc().CancelOutgoingSynchronization(ctx(), "T9", ServerMode{});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(client::IsStatusErrorWithCode(unknown.error(), 404));
}

TEST_F(OutgoingTest, ShardRequestsAddResetAndRefuseByTheShardsStatus) {
  AddTarget("T1");
  AddTarget("T2", "failed");
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    int status;  // 0: success
  };
  // Malformed names give 400, a target that is unknown or not active gives 412, and cancelling a
  // shard that does not exist gives 404. The calls are stored as functions so that each runs
  // inside the loop, next to its checks.
  const std::vector<Case> refused = {
      {"no database", [&] { return svc().OutgoingSynchronizeShard(ctx(), "T1", "", "c", 0, "a", "b"); }, 400},
      {"no collection", [&] { return svc().OutgoingSynchronizeShard(ctx(), "T1", "db", "", 0, "a", "b"); }, 400},
      {"unknown target", [&] { return svc().OutgoingSynchronizeShard(ctx(), "T9", "db", "c", 0, "a", "b"); }, 412},
      {"inactive target", [&] { return svc().OutgoingSynchronizeShard(ctx(), "T2", "db", "c", 0, "a", "b"); }, 412},
      {"cancel unknown shard", [&] { return svc().CancelOutgoingSynchronizeShard(ctx(), "T1", "db", "x", 0); }, 404},
      {"reset unknown target", [&] { return svc().OutgoingResetShardSynchronization(ctx(), "T9", "db", "c", 0, "a", "b"); }, 412},
  };
  for (const auto& c : refused) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), c.status)) << c.name << ": " << r.error().Text();
  }

  ASSERT_TRUE(AddShard("T1", "c"));
  EXPECT_EQ(Shard("T1", "c").Status.value, "initializing");
  EXPECT_EQ(Shard("T1", "c").Channels.Data, "data1");
  // The same channels again: nothing to do; other channels while still
  // initializing: refused.
  EXPECT_TRUE(bed_.WritesOf([&] { ASSERT_TRUE(AddShard("T1", "c")); }).empty());
  auto early = AddShard("T1", "c", "2");
  ASSERT_FALSE(early);
  EXPECT_TRUE(client::IsStatusErrorWithCode(early.error(), 412));

  // Running: new channels reset it.
  SetShardStatus("T1", "c", "running");
  ASSERT_TRUE(AddShard("T1", "c", "2"));
  auto reset = Shard("T1", "c");
  EXPECT_EQ(reset.Status.value, "initializing");
  // Reset marks that tasks on the old channels must be gone before a new one is registered; a
  // later shard pass clears it.
  EXPECT_TRUE(reset.Reset);
  EXPECT_EQ(reset.Channels.Control, "ctl2");
  EXPECT_EQ(reset.Volatile.StatusMessage, "reset shard synchronization for new channels");

  // A reset of an initializing shard changes nothing; of a failed one it does.
  ASSERT_TRUE(svc().OutgoingResetShardSynchronization(ctx(), "T1", "db", "c", 0, "ctl3", "data3"));
  // The request succeeds all the same, so "ctl2" still being there is the sole sign that it was
  // ignored.
  EXPECT_EQ(Shard("T1", "c").Channels.Control, "ctl2");
  SetShardStatus("T1", "c", "failed");
  ASSERT_TRUE(svc().OutgoingResetShardSynchronization(ctx(), "T1", "db", "c", 0, "ctl3", "data3"));
  EXPECT_EQ(Shard("T1", "c").Channels.Control, "ctl3");
  EXPECT_EQ(Shard("T1", "c").Status.value, "initializing");

  ASSERT_TRUE(svc().CancelOutgoingSynchronizeShard(ctx(), "T1", "db", "c", 0));
  EXPECT_EQ(Shard("T1", "c").Status.value, "cancelling");
  // Cancelling wins over a reset: the call succeeds, but the shard must not come back to life on
  // new channels.
  ASSERT_TRUE(svc().OutgoingResetShardSynchronization(ctx(), "T1", "db", "c", 0, "ctl4", "data4"));
  EXPECT_EQ(Shard("T1", "c").Status.value, "cancelling");
}

TEST_F(OutgoingTest, StatusReportsMoveTheTargetAndABadEntryRefusesTheBatch) {
  AddTarget("T1", "initial-sync");
  AddTarget("T2", "initial-sync");
  ASSERT_TRUE(AddShard("T1", "a"));
  ASSERT_TRUE(AddShard("T2", "a"));
  SetShardStatus("T1", "a", "initial-sync");
  SetShardStatus("T2", "a", "initial-sync");
  // Done after the shard exists, so that the report further down finds the shard and still has to
  // leave it alone because of its target.
  SetStatus("T2", "cancelling");

  // Entries 0 and 1 are valid and entry 2 lacks its collection; positions in the message count
  // from zero. The shard still being in "initial-sync" afterwards proves that entry 0 was not
  // applied before the batch was refused.
  auto bad = svc().OutgoingSynchronizeShardStatus(
      ctx(), {Report("T1", "a", 0, "running"), Report("T1", "a", 0, "running"), Report("T1", "", 0, "running")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(client::IsStatusErrorWithCode(bad.error(), 400));
  EXPECT_NE(bad.error().Text().find("collection name missing at entry 2"), std::string::npos);
  EXPECT_EQ(Shard("T1", "a").Status.value, "initial-sync");

  // Unknown target, unknown shard and a cancelling target are skipped.
  ASSERT_TRUE(svc().OutgoingSynchronizeShardStatus(ctx(), {Report("T9", "a", 0, "running"), Report("T1", "x", 0, "running"),
                                                           Report("T2", "a", 0, "running"), Report("T1", "a", 0, "running")}));
  EXPECT_EQ(Shard("T1", "a").Status.value, "running");
  // T1 has this one shard, so its report moves the target from "initial-sync" to "running" too.
  EXPECT_EQ(Target("T1").Status.value, "running");
  EXPECT_EQ(Shard("T2", "a").Status.value, "initial-sync");
}

// ---- Barriers and server modes ---------------------------------------------------

TEST_F(OutgoingTest, BarriersKeepTheSourceReadOnlyUntilTheLastIsReleased) {
  AddTarget("T1");
  AddTarget("T2");
  AddTarget("T3", "failed");
  ASSERT_EQ(Mode(), "default");
  ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), "T1"));
  ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), "T2"));
  // A barrier is held or not held, it is not counted: T2 asks twice here and a single release
  // further down is enough to free it.
  ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), "T2"));
  EXPECT_EQ(Mode(), "readonly");

  auto inactive = svc().CreateOutgoingSynchronizationBarrier(ctx(), "T3");
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(client::IsStatusErrorWithCode(inactive.error(), 412));
  EXPECT_NE(inactive.error().Text().find("got state 'failed'"), std::string::npos);

  ASSERT_TRUE(svc().CancelOutgoingSynchronizationBarrier(ctx(), "T1"));
  // T2 still holds its barrier, so the source may not become writable yet.
  EXPECT_EQ(Mode(), "readonly");
  EXPECT_FALSE(Target("T1").ActiveBarrier);
  ASSERT_TRUE(svc().CancelOutgoingSynchronizationBarrier(ctx(), "T2"));
  EXPECT_EQ(Mode(), "default");
  // Releasing again changes nothing, also not the mode.
  SetMode("readonly");
  // The mode was set by hand just before, so a release that acted without holding a barrier would
  // show up as a switch to "default".
  ASSERT_TRUE(svc().CancelOutgoingSynchronizationBarrier(ctx(), "T2"));
  EXPECT_EQ(Mode(), "readonly");
}

// Two barrier requests that overlap: the first is held after the first run of
// its update step while the second runs whole; then the first goes on (and
// runs its step again on the newer state). Whatever the order, a target that
// holds a barrier means a read-only source.
TEST_F(OutgoingTest, OverlappingBarrierRequestsNeverLeaveAHeldBarrierOnAWritableSource) {
  enum Op { kCreate, kRelease };
  struct Step {
    Op op;
    int target;  // 0 or 1
    bool writeFails;
  };
  struct Case {
    const char* name;
    // Indexes of the targets that hold a barrier before the two requests start; want lists those
    // that must hold one afterwards.
    std::vector<int> heldBefore;
    Step first, second;
    std::vector<int> want;
  };
  // In the third row target 0 holds the last barrier. Its release first runs on a state without
  // any other holder, which calls for "default"; then target 1 gets its barrier and the release is
  // resumed. Run again on the newer state, it must leave the source read-only, with target 1 as
  // the holder.
  const Case cases[] = {
      {"create twice", {}, {kCreate, 0, false}, {kCreate, 0, false}, {0}},
      {"create beside a release of the last other", {1}, {kCreate, 0, false}, {kRelease, 1, false}, {0}},
      {"release the last beside a create", {0}, {kRelease, 0, false}, {kCreate, 1, false}, {1}},
      {"create beside a failed create", {}, {kCreate, 0, false}, {kCreate, 0, true}, {0}},
      {"failed create beside a create", {}, {kCreate, 0, true}, {kCreate, 1, false}, {1}},
      {"failed release beside a create", {0}, {kRelease, 0, true}, {kCreate, 1, false}, {0, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair, "c1a" and "c1b" for the first, because targets of earlier cases
    // stay registered. Braced initializers are evaluated left to right, so the second name sees
    // the increased n.
    const std::string ids[2] = {"c" + std::to_string(++n) + "a", "c" + std::to_string(n) + "b"};
    SetMode("default");
    AddTarget(ids[0]);
    AddTarget(ids[1]);
    for (int held : c.heldBefore) ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), ids[held]));
    auto run = [&](const Step& s) {
      const std::string& id = ids[s.target];
      return s.op == kCreate ? svc().CreateOutgoingSynchronizationBarrier(ctx(), id)
                             : svc().CancelOutgoingSynchronizationBarrier(ctx(), id);
    };

    // Counts the hook's calls from both requests together.
    std::atomic<int> runs{0};
    std::promise<void> heldAfterFirstRun, goOn;
    auto resumed = goOn.get_future().share();
    svc().SetBeforePersisting([&] {
      // Exactly one call sees 0 and is held; the other request and the first one's second run pass
      // straight through. Without this the second request would block too, and setting the promise
      // twice would throw.
      if (runs++ != 0) return;
      heldAfterFirstRun.set_value();
      resumed.wait();
    });
    Result<void> first;
    std::thread t([&] { first = run(c.first); });
    // The time limit turns a hook that is never reached into a failed test instead of a hang. The
    // result is asserted only after the join, since leaving the scope with a joinable thread would
    // terminate the process.
    const bool held = heldAfterFirstRun.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The first request is parked in the hook and has not written yet, so this setting applies to
    // the second alone. It is changed again for the first before that one is let go.
    bed_.agency->FailWrites(c.second.writeFails);
    const Result<void> second = held ? run(c.second) : Result<void>(Ok());
    bed_.agency->FailWrites(c.first.writeFails);
    goOn.set_value();
    t.join();
    bed_.agency->FailWrites(false);
    // The hook refers to locals of this iteration and has to be removed before they go out of
    // scope.
    svc().SetBeforePersisting({});
    ASSERT_TRUE(held);
    EXPECT_EQ(static_cast<bool>(first), !c.first.writeFails);
    EXPECT_EQ(static_cast<bool>(second), !c.second.writeFails);

    std::vector<int> holding;
    for (int i = 0; i < 2; i++) {
      if (Target(ids[i]).ActiveBarrier) holding.push_back(i);
    }
    EXPECT_EQ(holding, c.want);
    // The rule under test: the mode must follow from who holds a barrier, whatever the order of
    // the two requests was.
    EXPECT_EQ(Mode(), holding.empty() ? "default" : "readonly");
    // Leftover barriers would keep the source read-only in the next case, so they are released
    // here; setting the mode alone would not clear them.
    for (int i : holding) ASSERT_TRUE(svc().CancelOutgoingSynchronizationBarrier(ctx(), ids[i]));
  }
}

TEST_F(OutgoingTest, RemovingACancelledTargetRestoresTheServerModeByItsBarrierAndWish) {
  struct Case {
    const char* name;
    bool barrier;
    bool otherBarrier;
    const char* sourceMode;
    const char* want;
  };
  // A barrier makes the source read-only. In the first row its removal leaves no holder, so the
  // mode returns to "default"; in the second the other target still holds one. An explicit
  // "readonly" given with the cancel wins in the last two rows, even over the release of the last
  // barrier.
  const Case cases[] = {
      {"only barrier", true, false, "", "default"},
      {"another barrier left", true, true, "", "readonly"},
      {"read-only on purpose despite barrier", true, false, "readonly", "readonly"},
      {"read-only on purpose without barrier", false, false, "readonly", "readonly"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "T" + std::to_string(++n), other = "O" + std::to_string(n);
    SetMode("default");
    AddTarget(id);
    AddTarget(other);
    if (c.barrier) {
      ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), id));
    }
    if (c.otherBarrier) {
      ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), other));
    }
    CancelAndRemove(id, c.sourceMode);
    EXPECT_EQ(Mode(), c.want);
    // Clears a barrier the other target may still hold, so that the next case starts without one.
    CancelAndRemove(other);
  }
  // Neither barrier nor wish: the mode is left alone.
  SetMode("readonly");
  AddTarget("plain");
  CancelAndRemove("plain");
  EXPECT_EQ(Mode(), "readonly");
}

TEST_F(OutgoingTest, AFailedAgencyWriteAfterASwitchPutsTheRecordedModeBack) {
  AddTarget("T1");
  bed_.agency->FailWrites(true);
  // The source is switched before the state is written, so a failed write must undo the switch.
  // Otherwise the source would stay read-only with no barrier on record to release it.
  EXPECT_FALSE(svc().CreateOutgoingSynchronizationBarrier(ctx(), "T1"));
  EXPECT_EQ(Mode(), "default");
  EXPECT_FALSE(Target("T1").ActiveBarrier);

  bed_.agency->FailWrites(false);
  ASSERT_TRUE(svc().CreateOutgoingSynchronizationBarrier(ctx(), "T1"));
  bed_.agency->FailWrites(true);
  // The mirror case: the barrier stays on record, so the source has to go back to read-only.
  EXPECT_FALSE(svc().CancelOutgoingSynchronizationBarrier(ctx(), "T1"));
  EXPECT_EQ(Mode(), "readonly");
  EXPECT_TRUE(Target("T1").ActiveBarrier);

  // The removal of a cancelled target that held the barrier.
  bed_.agency->FailWrites(false);
  // Writes work again for the cancel itself, so that the failure set next hits the removal in the
  // target pass.
  ASSERT_TRUE(svc().CancelOutgoingSynchronization(ctx(), "T1", ServerMode{}));
  bed_.agency->FailWrites(true);
  auto failed = TargetPass("T1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("Failed to remove target from outgoing synchronization state"),
            std::string::npos);
  EXPECT_EQ(Mode(), "readonly");
  EXPECT_TRUE(svc().cloneOutgoingTarget("T1"));
  bed_.agency->FailWrites(false);
  // The failed removal kept the target and its barrier, so simply running the pass again completes
  // both the removal and the switch back.
  ASSERT_TRUE(TargetPass("T1"));
  EXPECT_EQ(Mode(), "default");
}

// ---- Loop passes -------------------------------------------------------------------

TEST_F(OutgoingTest, ATargetReachesInitialSyncOnceItsOneSendInventoryTaskIsAssigned) {
  // Registered tasks stay without a worker until AssignAll, which makes the state between
  // registration and assignment visible.
  tasks_.AutoAssign(false);
  ASSERT_TRUE(svc().OutgoingSynchronization(ctx(), Request("T1")));
  ASSERT_TRUE(TargetPass("T1"));
  // The second pass must find the task from the first; the journal below would otherwise hold two
  // registrations.
  ASSERT_TRUE(TargetPass("T1"));
  // An inventory task belongs to no shard, hence the key "::0": empty database, empty collection,
  // index 0.
  EXPECT_EQ(tasks_.Journal(), std::vector<std::string>{"register send-inventory T1 ::0 data=inv-T1 control="});
  ASSERT_EQ(tasks_.All().size(), 1u);
  EXPECT_TRUE(tasks_.All().front().Task.Persistent);
  EXPECT_EQ(Target("T1").Status.value, "initializing");

  tasks_.AssignAll();
  ASSERT_TRUE(TargetPass("T1"));
  EXPECT_EQ(Target("T1").Status.value, "initial-sync");
  // Checks the stored copy too, so a change made in memory alone would fail.
  EXPECT_EQ(bed_.LoadFresh()->FindTarget("T1")->Status.value, "initial-sync");
}

TEST_F(OutgoingTest, AShardGetsOneSendShardTaskAndMovesOnWhenItIsAssigned) {
  tasks_.AutoAssign(false);
  AddTarget("T1");
  ASSERT_TRUE(AddShard("T1", "c"));
  EXPECT_EQ(*ShardPass("T1", "c"), milliseconds(1));
  // The task exists but has no worker yet, so the pass registers nothing and asks for a longer
  // wait.
  EXPECT_EQ(*ShardPass("T1", "c"), seconds(1));
  EXPECT_EQ(tasks_.Count("register send-shard T1 db:c:0 data=data1 control=ctl1"), 1);
  tasks_.AssignAll();
  EXPECT_EQ(*ShardPass("T1", "c"), Duration(0));
  EXPECT_EQ(Shard("T1", "c").Status.value, "initial-sync");
  EXPECT_EQ(Shard("T1", "c").Volatile.StatusMessage, "task running");
  EXPECT_EQ(tasks_.Count("register"), 1);
}

TEST_F(OutgoingTest, AShardResetCancelsItsTasksWaitsTenSecondsThenRegistersOneOnTheNewChannels) {
  AddTarget("T1");
  ASSERT_TRUE(AddShard("T1", "c"));
  // Two tasks run for the shard (one left over from a worker's restart).
  ASSERT_EQ(*ShardPass("T1", "c"), milliseconds(1));
  tasks_.KeepCancelled(true);
  // Registers a copy of the shard's task, so the reset has two to cancel and can't stop at the
  // first match.
  ASSERT_TRUE(tasks_.RegisterTask(ctx(), tasks_.All().front().Task));
  // New channels are refused while a shard is initializing, so it has to be running before the
  // next request.
  SetShardStatus("T1", "c", "running");
  ASSERT_TRUE(AddShard("T1", "c", "2"));

  EXPECT_EQ(*ShardPass("T1", "c"), seconds(10));
  // The count covers both tasks on the old channel "data1". KeepCancelled leaves them listed, as
  // if their workers were still shutting down, which is why the pass asks for ten seconds.
  EXPECT_EQ(tasks_.Count("cancel send-shard T1 db:c:0 data=data1"), 2);
  // Still stopping: cancelled again, still waiting.
  EXPECT_EQ(*ShardPass("T1", "c"), seconds(10));
  tasks_.ForgetCancelled();
  // With the old tasks gone the pass clears Reset and registers on "data2". Doing so earlier would
  // let old and new tasks for the shard overlap.
  EXPECT_EQ(*ShardPass("T1", "c"), milliseconds(1));
  EXPECT_FALSE(Shard("T1", "c").Reset);
  EXPECT_EQ(tasks_.Count("register send-shard T1 db:c:0 data=data2 control=ctl2"), 1);
  EXPECT_EQ(*ShardPass("T1", "c"), Duration(0));
  EXPECT_EQ(Shard("T1", "c").Status.value, "initial-sync");
  EXPECT_EQ(tasks_.All().size(), 1u);
}

TEST_F(OutgoingTest, CancellingRemovesTasksShardsAndTheTarget) {
  AddTarget("T1");
  ASSERT_TRUE(AddShard("T1", "a"));
  ASSERT_TRUE(AddShard("T1", "b"));
  ASSERT_TRUE(ShardPass("T1", "a"));
  ASSERT_TRUE(ShardPass("T1", "b"));

  // One shard alone.
  tasks_.FailCancel(true);
  ASSERT_TRUE(svc().CancelOutgoingSynchronizeShard(ctx(), "T1", "db", "a", 0));
  // The failed cancel leaves the shard "cancelling", so a later pass can try again; removing it
  // now would leave its task running without a record.
  EXPECT_FALSE(ShardPass("T1", "a"));
  EXPECT_EQ(Shard("T1", "a").Status.value, "cancelling");
  tasks_.FailCancel(false);
  EXPECT_EQ(*ShardPass("T1", "a"), Duration(0));
  EXPECT_FALSE(Target("T1").Shards->contains("db:a:0"));
  // Just the successful cancel is journaled; the refused one before it is not counted.
  EXPECT_EQ(tasks_.Count("cancel send-shard T1 db:a:0"), 1);

  // The whole target: its inventory task and every shard's go with it.
  ASSERT_TRUE(TargetPass("T1"));
  ASSERT_TRUE(svc().CancelOutgoingSynchronization(ctx(), "T1", ServerMode{}));
  EXPECT_FALSE(svc().getOutgoingShardState("T1", "db:b:0")) << "shard loops stop once the target is cancelling";
  tasks_.KeepCancelled(true);
  // Tasks are cancelled but still listed, so the target must stay until a later pass finds none.
  ASSERT_TRUE(TargetPass("T1"));
  EXPECT_TRUE(svc().cloneOutgoingTarget("T1")) << "tasks still stopping";
  tasks_.ForgetCancelled();
  ASSERT_TRUE(TargetPass("T1"));
  EXPECT_FALSE(svc().cloneOutgoingTarget("T1"));
  EXPECT_TRUE(tasks_.All().empty());
  EXPECT_TRUE(bed_.LoadFresh()->TargetIDs().empty());
}

TEST_F(OutgoingTest, TheGaugesCountTargetsAndShardsPerStatusAndFallToZero) {
  const auto& m = PackageMetrics();
  auto targets = [&](const char* s) { return m.synchronizationOutgoing->WithLabelValues({s}).Value(); };
  auto shards = [&](const char* s) { return m.synchronizationOutgoingShards->WithLabelValues({s}).Value(); };
  AddTarget("T1");
  AddTarget("T2");
  for (const char* c : {"a", "b", "c"}) {
    ASSERT_TRUE(AddShard("T1", c));
    SetShardStatus("T1", c, "running");
  }
  for (const char* c : {"d", "e"}) {
    ASSERT_TRUE(AddShard("T2", c));
    SetShardStatus("T2", c, "initial-sync");
  }
  svc().updateOutgoingSynchronizationMetrics();
  double targetSum = 0, shardSum = 0;
  // Summing over every valid status catches a target or shard counted under a second label, which
  // checks of the expected labels alone would miss: 2 targets, and 3 + 2 = 5 shards.
  for (const auto& s : client::ValidSyncStatusValues()) {
    targetSum += targets(s.value.c_str());
    shardSum += shards(s.value.c_str());
  }
  EXPECT_EQ(targetSum, 2);
  EXPECT_EQ(shardSum, 5);
  EXPECT_EQ(targets("running"), 2);
  EXPECT_EQ(shards("running"), 3);
  EXPECT_EQ(shards("initial-sync"), 2);

  CancelAndRemove("T1");
  CancelAndRemove("T2");
  // With no targets left, each status has to be set to zero explicitly; a gauge keeps its last
  // value if it is merely skipped.
  svc().updateOutgoingSynchronizationMetrics();
  for (const auto& s : client::ValidSyncStatusValues()) {
    EXPECT_EQ(targets(s.value.c_str()), 0) << s.value;
    EXPECT_EQ(shards(s.value.c_str()), 0) << s.value;
  }
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::outgoing_test
