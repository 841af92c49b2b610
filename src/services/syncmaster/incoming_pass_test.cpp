/*
 * Drives the synchronization passes of a target and a source data center by hand and checks the
 * state, tasks and server modes they leave behind. The target's incoming pass runs first, because
 * the source holds no target until that pass has registered one. The source's target pass then
 * answers it, and shard passes follow the same order, target before source. A pass that may wait
 * on the target's clock is run with that clock advancing, so the wait ends without real time
 * passing. Cancelling takes the same path back, until neither side has tasks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/two_data_centers.h"

namespace vivodareze::services::syncmaster::incoming_pass_test {
namespace {

using client::SyncStatus;
using testing::TwoDataCenters;

class IncomingPassTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs against a
  // half-built pair.
  void SetUp() override { ASSERT_TRUE(dcs_.Init()); }

  synchronizationService& target() { return dcs_.target.svc(); }
  synchronizationService& source() { return dcs_.source.svc(); }
  SynchronizationState TargetState() { return target().CloneState(); }
  // Empty when the source holds no such target, which is also how the tests check that a cancelled
  // target was removed.
  std::optional<OutgoingSynchronizationState> SourceTarget() {
    return source().cloneOutgoingTarget(TwoDataCenters::kTargetClusterID);
  }
  Result<void> IncomingPass() { return target().updateIncomingSynchronizationTasks(dcs_.target.ctx()); }
  // The incoming pass on its own thread, the target's clock advancing.
  Result<void> IncomingPassAdvancing() {
    Result<void> r = Ok();
    // The pass's result leaves the lambda through the captured reference. EXPECT is used because
    // ASSERT returns void and would not compile in a function with a result.
    EXPECT_TRUE(dcs_.target.RunAdvancing([&] { r = IncomingPass(); }));
    return r;
  }
  Result<void> SourceTargetPass() {
    // The target is looked up anew for each pass, so the pass works on what the source holds now
    // and not on a copy from an earlier step.
    auto t = SourceTarget();
    if (!t) return Failure(New("no such target on the source"));
    return source().updateOutgoingSynchronizationTasks(dcs_.source.ctx(), *t);
  }
  // The failures argument is the number of failed passes before this one, so 5 makes this the
  // sixth pass. A shard that is already removed gives a failure without running the pass.
  Result<Duration> IncomingShardPass(const ShardKey& key, int failures = 0) {
    auto shard = target().getIncomingShardState(key);
    if (!shard) return Failure(New("no incoming shard " + key));
    return target().updateIncomingSynchronizationShardTasks(dcs_.target.ctx(), failures, *shard);
  }
  Result<Duration> SourceShardPass(const ShardKey& key) {
    auto shard = source().getOutgoingShardState(TwoDataCenters::kTargetClusterID, key);
    if (!shard) return Failure(New("no outgoing shard " + key));
    return source().updateOutgoingSynchronizationShardTasks(dcs_.source.ctx(), TwoDataCenters::kTargetClusterID,
                                                            *shard);
  }
  // Configured, registered with the source and in "initial-sync" on both sides.
  void Synchronized() {
    // Each step needs the one before it: the incoming pass registers with the source, and only
    // then does SourceTargetPass find a target to bring to the same status.
    ASSERT_TRUE(dcs_.ConfigureIncoming());
    ASSERT_TRUE(IncomingPass());
    ASSERT_TRUE(SourceTargetPass());
    ASSERT_EQ(TargetState().Incoming.Status.value, "initial-sync");
    ASSERT_EQ(SourceTarget()->Status.value, "initial-sync");
  }
  // A shard synchronized on both sides; its key.
  ShardKey SynchronizedShard(const std::string& collection) {
    EXPECT_TRUE(target().SynchronizeShard(dcs_.target.ctx(), "db", collection, 0));
    const ShardKey key = MakeShardKey("db", collection, 0);
    // Each side takes two passes, the first returning 1 ms and the second 0. The target's come
    // first because the source has the shard only once the target has asked for it.
    EXPECT_EQ(*IncomingShardPass(key), milliseconds(1));
    EXPECT_EQ(*IncomingShardPass(key), Duration(0));
    EXPECT_EQ(*SourceShardPass(key), milliseconds(1));
    EXPECT_EQ(*SourceShardPass(key), Duration(0));
    return key;
  }

  TwoDataCenters dcs_;
};

TEST_F(IncomingPassTest, AConfiguredTargetRegistersWithTheSourceAndBothReachInitialSync) {
  ASSERT_TRUE(dcs_.ConfigureIncoming());
  ASSERT_TRUE(IncomingPass());
  const auto state = TargetState();
  EXPECT_EQ(state.Incoming.Status.value, "initial-sync");
  EXPECT_EQ(state.Incoming.SourceChannelPrefix, "src-");
  EXPECT_EQ(state.Incoming.TargetChannelPrefix, "tgt-");
  EXPECT_EQ(dcs_.target.Mode(), "readonly");
  ASSERT_EQ(dcs_.target.tasks.All().size(), 1u);
  const auto inventory = dcs_.target.tasks.All().front().Task;
  EXPECT_EQ(inventory.Type.value, "receive-inventory");
  // The receiving task carries no target ID, while the matching task on the source below carries
  // the target's cluster ID.
  EXPECT_TRUE(inventory.TargetID.empty());

  // The source holds the target with the target's inventory channel, and
  // its loop gives it the matching send-inventory task.
  auto registered = SourceTarget();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Request.Channels.Inventory, inventory.Channels.Data);
  EXPECT_EQ(registered->Request.Target, client::Endpoint{"http://target.invalid:8629"});
  ASSERT_TRUE(SourceTargetPass());
  EXPECT_EQ(SourceTarget()->Status.value, "initial-sync");
  ASSERT_EQ(dcs_.source.tasks.All().size(), 1u);
  const auto send = dcs_.source.tasks.All().front().Task;
  EXPECT_EQ(send.Type.value, "send-inventory");
  EXPECT_EQ(send.TargetID, TwoDataCenters::kTargetClusterID);
  EXPECT_EQ(send.Channels.Data, inventory.Channels.Data);
}

TEST_F(IncomingPassTest, AFailureAfterRegisteringTheTaskRegistersNoSecondTaskOrTopic) {
  ASSERT_TRUE(dcs_.ConfigureIncoming());
  // The refusal comes after the pass has registered its own task, so the status stays at
  // "initializing" with that task in place.
  dcs_.sourceMaster->RefuseRegistrations(true);
  auto failed = IncomingPassAdvancing();
  ASSERT_FALSE(failed);
  EXPECT_EQ(TargetState().Incoming.Status.value, "initializing");

  dcs_.sourceMaster->RefuseRegistrations(false);
  ASSERT_TRUE(IncomingPass());
  EXPECT_EQ(TargetState().Incoming.Status.value, "initial-sync");
  // Both counts cover the two passes together. One of each means the second pass went on with the
  // task and topic of the failed one.
  EXPECT_EQ(dcs_.target.tasks.Count("register receive-inventory"), 1);
  EXPECT_EQ(dcs_.target.topics->Entries("create topic").size(), 1u);
}

// The expiry of the token handed to the source lives in memory only; an
// update that copied the state before it was set must not put it back.
TEST_F(IncomingPassTest, TheTokenExpirySetOnRegistrationOutlivesAnUpdateThatCopiedTheStateBefore) {
  ASSERT_TRUE(dcs_.ConfigureIncoming());
  // The hook runs on whichever thread persists, and each thread reads its own copy of this flag.
  // Only the update thread sets it. If the pass's thread were held too, the test would hang, since
  // goOn is set only after the pass returns.
  static thread_local bool holdHere = false;
  std::promise<void> held, goOn;
  auto resumed = goOn.get_future().share();
  target().SetBeforePersisting([&] {
    if (!holdHere) return;
    held.set_value();
    resumed.wait();
  });
  // While the source answers the registration: an update of the incoming
  // state takes its copy and is held before it persists; then the pass's
  // own status change fails at the agency, so that nothing else moves the
  // state before the held update goes on.
  std::thread update;
  // Declared outside the callback because the update is still held when the callback returns and
  // is joined only after the pass.
  Result<void> updated;
  dcs_.sourceMaster->OnRegistration([&] {
    update = std::thread([&] {
      holdHere = true;
      // The count of 7 marks this update, so the end of the test can tell that it was persisted.
      updated = target().updateState(dcs_.target.ctx(), true, [](SynchronizationState& s) -> Result<ShardChanges> {
        s.Incoming.TotalShardsCount = 7;
        return ShardChanges{};
      });
    });
    // Writes may fail only once the update is held, so that the failure hits the pass and not the
    // steps leading up to the hold.
    if (held.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      dcs_.target.bed.agency->FailWrites(true);
    }
  });
  auto pass = IncomingPass();
  dcs_.sourceMaster->OnRegistration({});
  // Writes must work again before goOn is set, because the held update persists as soon as it is
  // released.
  dcs_.target.bed.agency->FailWrites(false);
  goOn.set_value();
  ASSERT_TRUE(update.joinable());
  // The join comes before the hook is cleared and before the result is read, as the update thread
  // uses both.
  update.join();
  target().SetBeforePersisting({});
  ASSERT_FALSE(pass);
  // The text pins the failure to the status change, which comes after the source has answered the
  // registration.
  EXPECT_NE(pass.error().Text().find("changeIncomingStatus failed"), std::string::npos) << pass.error().Text();
  ASSERT_TRUE(updated);

  const auto state = TargetState();
  // Both values must be there: 7 from the held update, and the expiry that was set while that
  // update held its older copy.
  EXPECT_EQ(state.Incoming.TotalShardsCount, 7);
  EXPECT_FALSE(state.Incoming.expiresAt.ClientTokenExpiresAt.IsZero()) << "the expiry was lost";
}

TEST_F(IncomingPassTest, ASynchronizedShardGetsMatchingTasksOnBothSides) {
  Synchronized();
  const ShardKey key = SynchronizedShard("orders");
  EXPECT_EQ(target().CloneState().Incoming.Shards->at(key).Status.value, "initial-sync");
  auto sourceShard = source().getOutgoingShardState(TwoDataCenters::kTargetClusterID, key);
  ASSERT_TRUE(sourceShard);
  EXPECT_EQ(sourceShard->Status.value, "initial-sync");

  auto receive = dcs_.target.tasks.Tasks({TaskPredicates.ByType(tasks::TaskTypeReceiveShard)});
  auto send = dcs_.source.tasks.Tasks({TaskPredicates.ByType(tasks::TaskTypeSendShard)});
  ASSERT_EQ(receive.size(), 1u);
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(receive.front().Task.Channels, send.front().Task.Channels);
  // Two empty sets of channels would also be equal, so the comparison above needs this check.
  EXPECT_FALSE(send.front().Task.Channels.Data.empty());
  EXPECT_EQ(send.front().Task.Collection, "orders");
}

TEST_F(IncomingPassTest, AJobsShardIsReceivedUnderItsBackupNameAndAskedForUnderItsOwn) {
  Synchronized();
  const ShardKey key = SynchronizedShard("_jobs");
  auto receive = dcs_.target.tasks.Tasks({TaskPredicates.ByType(tasks::TaskTypeReceiveShard)});
  ASSERT_EQ(receive.size(), 1u);
  // Only the task's collection is renamed. The shard's key is still built from "_jobs", and the
  // source finds the shard under it.
  EXPECT_EQ(receive.front().Task.Collection, "_jobsbackup");
  EXPECT_TRUE(source().getOutgoingShardState(TwoDataCenters::kTargetClusterID, key));
}

TEST_F(IncomingPassTest, AShardResetWithTwoRunningTasksCancelsBothWaitsThenRegistersOne) {
  Synchronized();
  const ShardKey key = SynchronizedShard("c");
  // A second task of the same shard, left from an earlier worker.
  dcs_.target.tasks.KeepCancelled(true);
  // The task registered last is the shard's receive task, so registering it again gives the shard
  // two.
  ASSERT_TRUE(dcs_.target.tasks.RegisterTask(dcs_.target.ctx(), dcs_.target.tasks.All().back().Task));
  ASSERT_TRUE(target().ResetShardSynchronization(dcs_.target.ctx(), "db", "c", 0));
  // Copied before the passes run, so that the channel of the task registered at the end can be
  // compared with it.
  const auto reset = target().CloneState().Incoming.Shards->at(key);
  ASSERT_TRUE(reset.Reset);

  // This pass cancels both tasks, but they are still kept, so it returns 10 s and registers
  // nothing. Once they are forgotten, the next pass registers one task, clears the reset flag and
  // returns 1 ms.
  EXPECT_EQ(*IncomingShardPass(key), seconds(10));
  EXPECT_EQ(dcs_.target.tasks.Count("cancel receive-shard"), 2);
  dcs_.target.tasks.ForgetCancelled();
  EXPECT_EQ(*IncomingShardPass(key), milliseconds(1));
  EXPECT_FALSE(target().CloneState().Incoming.Shards->at(key).Reset);
  auto receive = dcs_.target.tasks.Tasks({TaskPredicates.ByType(tasks::TaskTypeReceiveShard)});
  ASSERT_EQ(receive.size(), 1u);
  EXPECT_EQ(receive.front().Task.Channels.Data, reset.Channels.Data);
}

TEST_F(IncomingPassTest, AShardCancelTellsTheSourceAndProceedsDespiteErrorsFromTheSeventhPass) {
  Synchronized();
  const ShardKey a = SynchronizedShard("a");
  const ShardKey b = SynchronizedShard("b");
  ASSERT_TRUE(target().CancelSynchronizeShard(dcs_.target.ctx(), "db", "a", 0));
  // Taken before the pass, so that the wake-up checked below can be seen to come after this point.
  const auto woken = target().WatchUpdates();
  EXPECT_EQ(*IncomingShardPass(a), Duration(0));
  EXPECT_FALSE(target().getIncomingShardState(a));
  // The loops are woken: the incoming pass registers the shard again at once
  // rather than after its idle delay.
  EXPECT_TRUE(woken->Done().Fired());
  // The target has already dropped the shard, while the source only marks it. The source's own
  // pass then cancels its task and removes it.
  EXPECT_EQ(source().getOutgoingShardState(TwoDataCenters::kTargetClusterID, a)->Status.value, "cancelling");
  EXPECT_EQ(*SourceShardPass(a), Duration(0));
  EXPECT_FALSE(source().getOutgoingShardState(TwoDataCenters::kTargetClusterID, a));
  EXPECT_EQ(dcs_.source.tasks.Count("cancel send-shard"), 1);
  EXPECT_EQ(dcs_.target.tasks.Count("cancel receive-shard"), 1);

  // The source is gone: after six failed passes the seventh cancels locally.
  ASSERT_TRUE(target().CancelSynchronizeShard(dcs_.target.ctx(), "db", "b", 0));
  dcs_.StopSource();
  // Each result starts as the opposite of what is expected, a success here and a failure for the
  // seventh, so a pass that never ran cannot look right.
  Result<Duration> sixth = Duration(0);
  ASSERT_TRUE(dcs_.target.RunAdvancing([&] { sixth = IncomingShardPass(b, 5); }));
  EXPECT_FALSE(sixth);
  EXPECT_TRUE(target().getIncomingShardState(b));
  Result<Duration> seventh = Failure(New("not run"));
  // With 6 earlier failures the error from the stopped source no longer holds the pass back,
  // whereas with 5 it failed and kept the shard.
  ASSERT_TRUE(dcs_.target.RunAdvancing([&] { seventh = IncomingShardPass(b, 6); }));
  ASSERT_TRUE(seventh) << seventh.error().Text();
  EXPECT_FALSE(target().getIncomingShardState(b));
  EXPECT_TRUE(dcs_.target.tasks.Tasks({TaskPredicates.ByType(tasks::TaskTypeReceiveShard)}).empty());
}

TEST_F(IncomingPassTest, ANormalCancelRemovesEveryTaskOnBothSidesAndRestoresBothServerModes) {
  Synchronized();
  const ShardKey key = SynchronizedShard("c");
  // The barrier puts the source in read-only mode too, so that "default" at the end shows a real
  // change on both sides.
  ASSERT_TRUE(source().CreateOutgoingSynchronizationBarrier(dcs_.source.ctx(), TwoDataCenters::kTargetClusterID));
  ASSERT_EQ(dcs_.source.Mode(), "readonly");
  ASSERT_EQ(dcs_.target.Mode(), "readonly");

  ASSERT_TRUE(dcs_.CancelIncoming(false, Duration(0)));
  EXPECT_FALSE(target().getIncomingShardState(key)) << "shard loops stop while cancelling";
  // The target waits (on its clock) for the source to confirm; the source's
  // loop removes the target meanwhile.
  Result<void> cancelled = Ok();
  ASSERT_TRUE(dcs_.target.RunAdvancing([&] { cancelled = IncomingPass(); }, seconds(300), [&] {
    // Checked while the clock advances. The source's pass runs only while its target is
    // "cancelling", and once the target is removed the empty optional ends the condition early.
    if (auto t = SourceTarget(); t && t->Status.value == "cancelling") {
      EXPECT_TRUE(SourceTargetPass());
    }
  }));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_FALSE(SourceTarget());
  const auto state = TargetState();
  EXPECT_EQ(state.Incoming.Status.value, "inactive");
  EXPECT_FALSE(state.Incoming.Cancellation.Aborted);
  // A missing map and an empty one both count as having no shards.
  EXPECT_FALSE(state.Incoming.Shards && !state.Incoming.Shards->empty());
  EXPECT_TRUE(dcs_.target.tasks.All().empty());
  EXPECT_TRUE(dcs_.source.tasks.All().empty());
  EXPECT_EQ(dcs_.target.Mode(), "default");
  EXPECT_EQ(dcs_.source.Mode(), "default");
}

TEST_F(IncomingPassTest, AForcedCancelFinishesWithoutTheSourceAndAnUnforcedOneWaits) {
  Synchronized();
  dcs_.StopSource();

  ASSERT_TRUE(dcs_.CancelIncoming(false, Duration(0)));
  auto waiting = IncomingPassAdvancing();
  // The unforced cancel stays at "cancelling" and read-only when the source cannot be reached, so
  // it is still pending when the forced request arrives.
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().Text().find("CancelOutgoingSynchronization failed"), std::string::npos)
      << waiting.error().Text();
  EXPECT_EQ(TargetState().Incoming.Status.value, "cancelling");
  EXPECT_EQ(dcs_.target.Mode(), "readonly");

  // The second request overrides the pending one. It also asks for "readonly", so the mode does
  // not return to "default" as it does after a normal cancel.
  ASSERT_TRUE(dcs_.CancelIncoming(true, seconds(15), "readonly"));
  auto forced = IncomingPassAdvancing();
  ASSERT_TRUE(forced) << forced.error().Text();
  const auto state = TargetState();
  EXPECT_EQ(state.Incoming.Status.value, "inactive");
  // This flag tells the two endings apart: both reach "inactive", but only the one that went on
  // without the source is marked as aborted.
  EXPECT_TRUE(state.Incoming.Cancellation.Aborted);
  EXPECT_TRUE(state.Incoming.Request.Source.empty());
  EXPECT_TRUE(dcs_.target.tasks.All().empty());
  EXPECT_EQ(dcs_.target.Mode(), "readonly") << "kept read-only on purpose";
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::incoming_pass_test
