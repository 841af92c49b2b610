/*
 * Drives UpdateLoop::Run through its ways of waiting and ending: a pass that answers stop, a zero
 * delay, a timer, a trigger, the context's end and a worker pool with no token to give. Time is a
 * ManualClock, so a delay passes only when a test advances it. Where the loop has to wait, it runs
 * on a second thread through std::async; AwaitTimers tells the test that the loop has reached its
 * wait before the test advances, fires or cancels. PendingTimers at the end checks that no wait
 * left its timer behind.
 */
#include "pkg/loops/update_loop.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/testing/end_on_return.h"

namespace vivodareze::loops {
namespace {

struct Pass {
  Time at;
  Duration last_delay;
};

// Records every pass and answers from a script; the last answer repeats.
class ScriptedPasses {
 public:
  explicit ScriptedPasses(std::vector<RunOnceResult> script) : script_(std::move(script)) {}

  // The answer is picked by the number of passes so far, this one included: with a script of two,
  // pass 1 reads index 0, pass 2 index 1, and pass 5 still min(5, 2) - 1 = 1. The script must hold
  // at least one answer, or the index wraps around.
  RunOnceResult operator()(const Context& ctx, Duration last_delay) {
    std::lock_guard lock(mu_);
    passes_.push_back({ctx.clock().Now(), last_delay});
    return script_[std::min(passes_.size(), script_.size()) - 1];
  }
  std::vector<Pass> passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }

 private:
  std::vector<RunOnceResult> script_;
  // Guards passes_, which the loop's thread may fill while the test's thread reads it.
  std::mutex mu_;
  std::vector<Pass> passes_;
};

class UpdateLoopTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  Context root_ = Context::Background(clock_);
  trigger::Trigger t_;
};

TEST_F(UpdateLoopTest, StopOnFirstPassMakesExactlyOnePassWithOneMillisecond) {
  ScriptedPasses passes({{false, seconds(5)}});
  // std::ref makes the loop call this very object, so its passes are recorded where the test reads
  // them; the mutex also makes the recorder impossible to copy.
  UpdateLoop loop{std::ref(passes), nullptr};
  EXPECT_TRUE(loop.Run(root_, t_));
  ASSERT_EQ(passes.passes().size(), 1u);
  EXPECT_EQ(passes.passes()[0].last_delay, milliseconds(1));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(UpdateLoopTest, ZeroDelayRunsAgainAtOnceWithoutTimerOrTrigger) {
  ScriptedPasses passes({{true, Duration::zero()}, {true, Duration::zero()}, {true, Duration::zero()}, {false, {}}});
  UpdateLoop loop{std::ref(passes), nullptr};
  EXPECT_TRUE(loop.Run(root_, t_));
  auto p = passes.passes();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[3].last_delay, Duration::zero());
  EXPECT_EQ(p[3].at, p[0].at);  // no time passed
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(UpdateLoopTest, ZeroDelayLoopEndsWithTheContextsError) {
  auto [ctx, cancel] = WithCancel(root_);
  int calls = 0;
  UpdateLoop loop{[&, cancel = cancel](const Context&, Duration) -> RunOnceResult {
                    // The third pass cancels but still asks to go on without delay. A loop that
                    // looked at the context only while waiting on a timer would spin here without
                    // end.
                    if (++calls == 3) cancel();
                    return {true, Duration::zero()};
                  },
                  nullptr};
  auto r = loop.Run(ctx, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Cause(r.error()), ErrCanceled);
  EXPECT_EQ(r.error().Text(), "context canceled");
}

TEST_F(UpdateLoopTest, TriggerWakesEarlyAndThePassGetsTheOldDelay) {
  Time start = clock_.Now();
  ScriptedPasses passes({{true, seconds(10)}, {false, {}}});
  UpdateLoop loop{std::ref(passes), nullptr};
  auto run = std::async(std::launch::async, [&] { return loop.Run(root_, t_); });
  // Declared after run, so destroyed before it: the future of std::async blocks in its destructor
  // until the loop has ended, and firing the trigger lets a waiting loop go on to its second pass,
  // which stops it.
  runtime::testing::EndOnReturn end_run{run, [&] { t_.Fire(); }};
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(seconds(1));
  t_.Fire();
  EXPECT_TRUE(run.get());
  auto p = passes.passes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].at - start, seconds(1));
  // The pass is told the 10 s that were asked for, not the 1 s that really went by.
  EXPECT_EQ(p[1].last_delay, seconds(10));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(UpdateLoopTest, WakeUpDuringAPassMakesTheNextPassAtOnce) {
  int calls = 0;
  UpdateLoop loop{[&](const Context&, Duration) -> RunOnceResult {
                    // If a trigger fired while nobody waits were lost, Run would block for an hour
                    // on a clock that nobody advances.
                    if (++calls == 1) t_.Fire();  // arrives while the pass runs
                    return {calls < 2, hours(1)};
                  },
                  nullptr};
  EXPECT_TRUE(loop.Run(root_, t_));
  EXPECT_EQ(calls, 2);
}

TEST_F(UpdateLoopTest, DelayExpiryAndCancellationBetweenPasses) {
  // The single answer repeats, so this loop does not stop by itself; only the cancellation ends
  // it.
  ScriptedPasses passes({{true, seconds(30)}});
  auto [ctx, cancel] = WithCancel(root_);
  UpdateLoop loop{std::ref(passes), nullptr};
  auto run = std::async(std::launch::async, [&] { return loop.Run(ctx, t_); });
  runtime::testing::EndOnReturn end_run{run, cancel};
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(seconds(30));  // the second pass follows, then waits again
  ASSERT_TRUE(clock_.AwaitTimers(1));
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(Cause(r.error()), ErrCanceled);
  // One pass at the start and one after 30 s; the cancellation ends the second wait without a
  // third pass.
  EXPECT_EQ(passes.passes().size(), 2u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(UpdateLoopTest, WaitingForARunTokenEndsWithTheContext) {
  auto pool = NewWorkerPool(1);
  auto held = pool->Take(root_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithTimeout(root_, seconds(5));
  bool ran = false;
  UpdateLoop loop{[&](const Context&, Duration) -> RunOnceResult {
                    ran = true;
                    return {false, {}};
                  },
                  pool};
  auto run = std::async(std::launch::async, [&] { return loop.Run(ctx, t_); });
  // The loop's thread need not have started yet: the deadline was set on this thread, and the only
  // token is held, so Run finds the context done whether it comes before or after the advance.
  clock_.Advance(seconds(5));
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(Cause(r.error()), ErrDeadlineExceeded);
  EXPECT_FALSE(ran);

  // With the token back the pass runs and returns it.
  pool->Put(*held);
  EXPECT_TRUE(loop.Run(root_, t_));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(pool->Take(root_));
}

TEST_F(UpdateLoopTest, ClosedAndEmptyPoolEndsTheLoopWithAnError) {
  auto pool = NewWorkerPool(1);
  // The token is taken and not put back, so after Close there is nothing left to hand out. root_
  // has no deadline, which leaves the pool's error as the only way out of the wait.
  ASSERT_TRUE(pool->Take(root_));
  pool->Close();
  UpdateLoop loop{[](const Context&, Duration) -> RunOnceResult { return {false, {}}; }, pool};
  auto r = loop.Run(root_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Cause(r.error()), ErrWorkerPoolClosed);
}

}  // namespace
}  // namespace vivodareze::loops
