#include "pkg/loops/update_loop_group.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/trigger/trigger.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/testing/eventually.h"

namespace vivodareze::loops {
namespace {

using runtime::testing::Eventually;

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
    // Stays inside the pass a little while without yielding the core: a
    // yield on a loaded machine can cost a whole time slice, and 200 passes
    // of them outlasted the wait below.
    for (int i = 0; i < 2000; ++i) (void)active.load();
    --active;
    return {++total < 200, Duration::zero()};
  };
  group->Add(root_, "x", pass, tg_);
  group->Add(root_, "y", pass, tg_);
  group->Add(root_, "z", pass, tg_);
  ASSERT_TRUE(Eventually([&] { return !group->Exists("x") && !group->Exists("y") && !group->Exists("z"); },
                         std::chrono::minutes(2)));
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

// Idle loops hold no thread: a thousand of them wait as timers while the
// executor keeps at most its bound of threads, and each still wakes.
TEST_F(UpdateLoopGroupTest, AThousandIdleLoopsHoldNoThreadAndAllWake) {
  Executor executor({.max_threads = 4});
  std::atomic<int> passes{0};
  {
    auto group = NewUpdateLoopGroup(nullptr, executor);
    for (int i = 0; i < 1000; ++i) {
      group->Add(root_, "loop-" + std::to_string(i), [&](const Context&, Duration last) -> RunOnceResult {
        ++passes;
        return {last == milliseconds(1), hours(1)};  // an hour's wait after the first pass, then stop
      }, tg_);
    }
    ASSERT_TRUE(clock_.AwaitTimers(1000));
    EXPECT_EQ(passes, 1000);
    EXPECT_LE(executor.threads(), 4u);
    tg_.Fire();
    ASSERT_TRUE(Eventually([&] { return passes == 2000; }));
    ASSERT_TRUE(Eventually([&] { return !group->Exists("loop-0") && !group->Exists("loop-999"); }));
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_LE(executor.threads(), 4u);
}

// The executor cannot always make a thread; a loop whose pass it refused is
// offered again and runs once a thread can be had. A pass that throws ends
// its loop instead of leaving the group waiting for it.
TEST_F(UpdateLoopGroupTest, RefusedPassesRunLaterAndAThrowingPassEndsItsLoop) {
  std::atomic<int> refusals{2};
  Executor executor({.max_threads = 2, .start_thread = [&](std::function<void()> fn) {
                       if (refusals.fetch_sub(1) > 0) {
                         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                       }
                       return std::thread(std::move(fn));
                     }});
  std::atomic<int> passes{0};
  auto group = NewUpdateLoopGroup(nullptr, executor);
  group->Add(root_, "late", [&](const Context&, Duration) -> RunOnceResult {
    ++passes;
    return {false, {}};
  }, tg_);
  ASSERT_TRUE(Eventually([&] { return passes == 1 && !group->Exists("late"); }));
  EXPECT_LE(refusals.load(), 0);

  group->Add(root_, "throws", [&](const Context&, Duration) -> RunOnceResult {
    throw std::runtime_error("pass failed");
  }, tg_);
  ASSERT_TRUE(Eventually([&] { return !group->Exists("throws"); }));
}

}  // namespace
}  // namespace vivodareze::loops
