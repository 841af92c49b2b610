#include "pkg/loops/update_loop_group.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/trigger/trigger.h"

namespace vivodareze::loops {
namespace {

// Bounded polling for what another thread does after the test's last step.
template <class F>
bool Eventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class UpdateLoopGroupTest : public ::testing::Test {
 protected:
  // A pass that waits until released, then stops the loop.
  RunOnceFunc PassUntilReleased(trigger::Condition& release, std::atomic<int>& calls) {
    return [&](const Context&, Duration) -> RunOnceResult {
      ++calls;
      release.Wait();
      return {false, {}};
    };
  }

  ManualClock clock_;
  Context root_ = Context::Background(clock_);
  trigger::TriggerGroup tg_;
};

TEST_F(UpdateLoopGroupTest, SecondAddUnderARunningKeyIsIgnored) {
  auto group = NewUpdateLoopGroup(nullptr);
  trigger::Condition release;
  std::atomic<int> first{0}, second{0};
  group->Add(root_, "incoming", PassUntilReleased(release, first), tg_);
  ASSERT_TRUE(Eventually([&] { return first == 1; }));
  group->Add(root_, "incoming", PassUntilReleased(release, second), tg_);
  EXPECT_TRUE(group->Exists("incoming"));
  release.Set();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("incoming"); }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(UpdateLoopGroupTest, ExistsFromAddUntilTheLoopEndedThenTheKeyStartsAfresh) {
  auto group = NewUpdateLoopGroup(nullptr);
  EXPECT_FALSE(group->Exists("metrics"));
  trigger::Condition release1, release2;
  std::atomic<int> calls1{0}, calls2{0};
  group->Add(root_, "metrics", PassUntilReleased(release1, calls1), tg_);
  EXPECT_TRUE(group->Exists("metrics"));
  EXPECT_FALSE(group->Exists("other"));
  release1.Set();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("metrics"); }));
  group->Add(root_, "metrics", PassUntilReleased(release2, calls2), tg_);
  EXPECT_TRUE(group->Exists("metrics"));
  ASSERT_TRUE(Eventually([&] { return calls2 == 1; }));
  release2.Set();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("metrics"); }));
  EXPECT_EQ(calls1, 1);
}

TEST_F(UpdateLoopGroupTest, TriggerGroupWakesEveryLoopBetweenPasses) {
  auto group = NewUpdateLoopGroup(nullptr);
  std::atomic<int> passes{0};
  auto two_passes = [&](const Context&, Duration last) -> RunOnceResult {
    ++passes;
    return {last == milliseconds(1), hours(1)};  // waits an hour after the first pass only
  };
  group->Add(root_, "a", two_passes, tg_);
  group->Add(root_, "b", two_passes, tg_);
  ASSERT_TRUE(clock_.AwaitTimers(2));
  tg_.Fire();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("a") && !group->Exists("b"); }));
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(UpdateLoopGroupTest, OneTokenPoolNeverRunsTwoPassesAtOnce) {
  auto pool = NewWorkerPool(1);
  auto group = NewUpdateLoopGroup(pool);
  std::atomic<int> active{0}, most{0}, total{0};
  auto pass = [&](const Context&, Duration) -> RunOnceResult {
    int now = ++active;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    --active;
    return {++total < 200, Duration::zero()};
  };
  group->Add(root_, "x", pass, tg_);
  group->Add(root_, "y", pass, tg_);
  group->Add(root_, "z", pass, tg_);
  ASSERT_TRUE(Eventually([&] { return !group->Exists("x") && !group->Exists("y") && !group->Exists("z"); }));
  EXPECT_EQ(most, 1);
  EXPECT_GE(total, 200);
}

TEST_F(UpdateLoopGroupTest, CloseClosesThePoolWhenTheLastLoopEnds) {
  auto empty_pool = NewWorkerPool(4);
  NewUpdateLoopGroup(empty_pool)->Close();
  EXPECT_TRUE(empty_pool->Closed());

  auto pool = NewWorkerPool(4);
  auto group = NewUpdateLoopGroup(pool);
  trigger::Condition release_a, release_b;
  std::atomic<int> a{0}, b{0};
  group->Add(root_, "a", PassUntilReleased(release_a, a), tg_);
  group->Add(root_, "b", PassUntilReleased(release_b, b), tg_);
  group->Close();
  EXPECT_FALSE(pool->Closed());
  release_a.Set();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("a"); }));
  EXPECT_FALSE(pool->Closed());
  release_b.Set();
  ASSERT_TRUE(Eventually([&] { return pool->Closed(); }));
  EXPECT_FALSE(group->Exists("b"));
}

TEST_F(UpdateLoopGroupTest, DestroyingTheGroupEndsRunningLoopsAndJoinsEveryThread) {
  auto [ctx, cancel] = WithCancel(root_);
  std::atomic<int> passes{0};
  {
    auto group = NewUpdateLoopGroup(NewWorkerPool(2));
    for (const char* key : {"ended-1", "ended-2"}) {
      group->Add(ctx, key, [&](const Context&, Duration) -> RunOnceResult { return {false, {}}; }, tg_);
    }
    ASSERT_TRUE(Eventually([&] { return !group->Exists("ended-1") && !group->Exists("ended-2"); }));
    group->Add(ctx, "waiting", [&](const Context&, Duration) -> RunOnceResult {
      ++passes;
      return {true, hours(1)};
    }, tg_);
    ASSERT_TRUE(clock_.AwaitTimers(1));
  }  // cancels "waiting" and joins all three threads
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(ctx.IsDone());  // the caller's context is left alone
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  cancel();
}

}  // namespace
}  // namespace vivodareze::loops
