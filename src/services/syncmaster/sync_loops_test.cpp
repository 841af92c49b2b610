#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::sync_loops_test {
namespace {

using client::SyncStatus;
using testing::Eventually;

const char* const kFixedLoops[] = {"incoming", "incoming-tls-expiration", "incoming-source-master-endpoints",
                                   "incoming-source-mq-token", "metrics"};
constexpr size_t kFixedLoopCount = std::size(kFixedLoops);

ShardSynchronizationState LoopShard(int64_t index) {
  ShardSynchronizationState s;
  s.Database = "db";
  s.Collection = "c";
  s.ShardIndex = index;
  s.Status = SyncStatus("running");
  return s;
}

// The synchronization loop of one leadership term on the bed's manual clock.
class SyncLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.Init()); }
  void TearDown() override { EndTerm(); }

  void StartTerm() {
    term_ = WithCancel(bed_.harness.ctx());
    loop_ = std::thread([this] { bed_.service.RunSynchronizationLoop(term_->ctx); });
  }
  void EndTerm() {
    if (!loop_.joinable()) return;
    term_->cancel();
    loop_.join();
  }
  bool Exists(const std::string& key) { return bed_.service.UpdateLoopExists(key); }
  bool FixedLoopsExist() {
    for (const char* key : kFixedLoops) {
      if (!Exists(key)) return false;
    }
    return true;
  }
  // Every loop parked on its timer: the synchronization loop and n update loops.
  bool Parked(size_t updateLoops) { return bed_.harness.clock().AwaitTimers(1 + updateLoops); }
  // Moves the clock to the earliest timer and waits until n update loops are parked again.
  void StepToNextTimer(size_t updateLoops) {
    auto& clock = bed_.harness.clock();
    auto due = clock.NextTimerDue();
    ASSERT_TRUE(due);
    clock.Advance(*due - clock.Now());
    ASSERT_TRUE(Parked(updateLoops));
  }

  testing::SyncBed bed_;
  std::optional<CancelContext> term_;
  std::thread loop_;
};

TEST_F(SyncLoopsTest, AFreshTermHoldsTheFiveFixedLoops) {
  StartTerm();
  ASSERT_TRUE(Eventually([&] { return FixedLoopsExist(); }));
  ASSERT_TRUE(Parked(kFixedLoopCount));
  EXPECT_FALSE(Exists("incoming-db:c:1"));
  EXPECT_FALSE(Exists("outgoing-"));
  EXPECT_EQ(bed_.harness.clock().PendingTimers(), 1 + kFixedLoopCount) << "no other loop waits";

  // The term ends: every loop ends with it, and the next term starts afresh.
  EndTerm();
  ASSERT_TRUE(Eventually([&] { return !Exists("incoming") && !Exists("metrics"); }));
  ASSERT_TRUE(bed_.Init());
  StartTerm();
  ASSERT_TRUE(Eventually([&] { return FixedLoopsExist(); }));
}

TEST_F(SyncLoopsTest, ShardLoopsExistOnlyForActiveSides) {
  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = SyncStatus("inactive");
    s.Incoming.AddShardState("db:c:1", LoopShard(1));
    return ShardChanges{{"db:c:1"}};
  }));
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    for (auto [id, status] : {std::pair{"T1", "inactive"}, std::pair{"T2", "failed"}, std::pair{"T3", "running"}}) {
      (void)s.AddTarget({.ID = id});
      s.UpdateTarget(id, [status](OutgoingSynchronizationState& t) {
        t.Status = SyncStatus(status);
        t.AddShardState("db:c:1", LoopShard(1));
      });
    }
    return ShardChanges{{"db:c:1"}};
  }));
  StartTerm();
  // 5 fixed, 2 per target, 1 shard loop of T3.
  const size_t loops = kFixedLoopCount + 3 * 2 + 1;
  ASSERT_TRUE(Eventually([&] { return Exists("outgoing-T3-db:c:1"); }));
  ASSERT_TRUE(Parked(loops));
  for (const char* id : {"T1", "T2", "T3"}) {
    EXPECT_TRUE(Exists(std::string("outgoing-") + id)) << id;
    EXPECT_TRUE(Exists(std::string("outgoing-mq-token-") + id)) << id;
  }
  EXPECT_FALSE(Exists("outgoing-T1-db:c:1"));
  EXPECT_FALSE(Exists("outgoing-T2-db:c:1"));
  EXPECT_FALSE(Exists("incoming-db:c:1"));

  // T1 starts: its shard loop comes with the next synchronization pass, at
  // once when the trigger group fires; T3 stops and its shard loop ends.
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget("T1", [](OutgoingSynchronizationState& t) { t.Status = SyncStatus("initializing"); });
    s.UpdateTarget("T3", [](OutgoingSynchronizationState& t) { t.Status = SyncStatus("cancelling"); });
    return ShardChanges{};
  }));
  bed_.service.TriggerUpdate();
  EXPECT_TRUE(Eventually([&] { return Exists("outgoing-T1-db:c:1") && !Exists("outgoing-T3-db:c:1"); }));

  // A removed target's task loop ends at its next pass.
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    EXPECT_TRUE(s.RemoveTarget("T2"));
    return ShardChanges{};
  }));
  bed_.service.TriggerUpdate();
  EXPECT_TRUE(Eventually([&] { return !Exists("outgoing-T2"); }));
}

TEST_F(SyncLoopsTest, ManyFiringsDuringABusyPassCauseOneMorePass) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool release = false;
  syncLoopPasses hooks;
  hooks.incoming = [&](const Context&) -> Result<void> {
    std::unique_lock lock(mu);
    const int n = ++passes;
    cv.notify_all();
    if (n == 2) cv.wait(lock, [&] { return release; });
    return Ok();
  };
  bed_.service.SetLoopPasses(hooks);
  // A pass left waiting would keep the term from ending.
  Defer unblock([&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EndTerm();
  });
  StartTerm();
  ASSERT_TRUE(Eventually([&] { return FixedLoopsExist(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return passes == 1;
  }));
  ASSERT_TRUE(Parked(kFixedLoopCount));
  bed_.service.TriggerUpdate();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes == 2; }));
  }
  for (int i = 0; i < 100; ++i) bed_.service.TriggerUpdate();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return passes == 3;
  }));
  ASSERT_TRUE(Parked(kFixedLoopCount));
  std::lock_guard lock(mu);
  EXPECT_EQ(passes, 3);
}

TEST_F(SyncLoopsTest, AFailingShardLoopBacksOffByAQuarterSecondPerFailure) {
  std::mutex mu;
  std::vector<Time> passTimes;
  std::vector<int> failuresSeen;
  syncLoopPasses hooks;
  hooks.incomingShard = [&](const Context&, const ShardSynchronizationState& shard,
                            int failures) -> Result<Duration> {
    std::lock_guard lock(mu);
    EXPECT_EQ(shard.CreateShardKey(), "db:c:1");
    passTimes.push_back(bed_.harness.clock().Now());
    failuresSeen.push_back(failures);
    if (passTimes.size() <= 3) return Failure(New("shard pass failed"));
    return Duration(0);
  };
  bed_.service.SetLoopPasses(hooks);
  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = SyncStatus("running");
    s.Incoming.AddShardState("db:c:1", LoopShard(1));
    return ShardChanges{{"db:c:1"}};
  }));
  StartTerm();
  const size_t loops = kFixedLoopCount + 1;
  ASSERT_TRUE(Eventually([&] { return Exists("incoming-db:c:1"); }));
  ASSERT_TRUE(Parked(loops));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (passTimes.size() == 5) break;
    }
    StepToNextTimer(loops);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(passTimes.size(), 5u);
  const std::vector<Duration> gaps = {passTimes[1] - passTimes[0], passTimes[2] - passTimes[1],
                                      passTimes[3] - passTimes[2], passTimes[4] - passTimes[3]};
  EXPECT_EQ(gaps, (std::vector<Duration>{milliseconds(5250), milliseconds(5500), milliseconds(5750), seconds(60)}));
  EXPECT_EQ(failuresSeen, (std::vector<int>{0, 1, 2, 3, 0}));
}

// The passes use objects of the master (its client cache) that go away once
// the master's run has returned: when the term's loop returns, no pass of it
// may still be running, not even one that was busy as the term ended.
TEST_F(SyncLoopsTest, NoPassRunsOnceTheTermsLoopHasReturned) {
  std::atomic<int> running{0};
  std::atomic<bool> entered{false};
  syncLoopPasses hooks;
  hooks.incoming = [&](const Context& ctx) -> Result<void> {
    running.fetch_add(1);
    entered.store(true);
    // Busy until the term ends, then slow to wind down (a call returning
    // its cancellation).
    ctx.Done().Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running.fetch_sub(1);
    return Ok();
  };
  bed_.service.SetLoopPasses(hooks);
  StartTerm();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EndTerm();
  EXPECT_EQ(running.load(), 0);
  for (const char* key : kFixedLoops) EXPECT_FALSE(Exists(key)) << key;

  // The next term starts its loops afresh.
  ASSERT_TRUE(bed_.Init());
  entered.store(false);
  StartTerm();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EndTerm();
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::sync_loops_test
