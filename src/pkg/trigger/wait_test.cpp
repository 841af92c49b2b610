/*
 * Drives the waits on a manual clock, so delays of hours cost no real time. Start runs a wait on
 * another thread and returns once its timer is pending; the test then advances the clock, fires,
 * sends or cancels, and get() yields the outcome. Waits whose source is ready beforehand are
 * called directly. The PendingTimers() checks prove that a finished wait left no timer.
 */
#include "pkg/trigger/wait.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

namespace vivodareze::trigger {
namespace {

// Waits on the manual clock. A blocked wait has one pending timer (its delay),
// so AwaitTimers(1) tells that the waiting thread has got there.
class WaitTest : public ::testing::Test {
 protected:
  // Returning only after the timer is pending keeps the order right: if Advance(5 s) ran first,
  // the 5-second delay would be counted from the advanced time and never run out. f must therefore
  // wait with a delay above zero, because other delays create no timer to await.
  template <class F>
  auto Start(F f) {
    // The async policy is needed: a deferred f would run only inside get(), and AwaitTimers would
    // look for a timer that no thread sets.
    auto fut = std::async(std::launch::async, f);
    EXPECT_TRUE(clock_.AwaitTimers(1));
    return fut;
  }

  // Declared before root_, which is initialised from it; members are built in declaration order.
  ManualClock clock_;
  Context root_ = Context::Background(clock_);
};

TEST_F(WaitTest, WaitWithContextExpiresOrEndsWithContext) {
  auto expired = Start([&] { return WaitWithContext(root_, seconds(5)); });
  clock_.Advance(seconds(5));
  EXPECT_EQ(expired.get(), Action::Expired);

  auto [ctx, cancel] = WithCancel(root_);
  // The clock does not move during this wait, so the hour cannot run out and only cancel() can end
  // it.
  auto done = Start([&] { return WaitWithContext(ctx, hours(1)); });
  cancel();
  EXPECT_EQ(done.get(), Action::ContextDone);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WaitTest, ZeroOrNegativeDelayExpiresAtOnceWithoutTimer) {
  Trigger t;
  Channel<std::monostate> ch;
  // Nothing is fired or sent in this test, so the delay is the only ready source and t and ch can
  // be reused in both rounds.
  for (Duration d : {Duration::zero(), Duration(-seconds(1))}) {
    EXPECT_EQ(WaitWithContext(root_, d), Action::Expired);
    EXPECT_EQ(WaitWithContextAndTrigger(root_, d, t), Action::Expired);
    EXPECT_EQ(WaitWithTrigger(d, t, clock_), Action::Expired);
    EXPECT_EQ(WaitWithContextAndChannel(root_, d, ch), Action::Expired);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
}

TEST_F(WaitTest, TriggerWaitHasThreeOutcomesAndLeavesNoTimer) {
  Trigger t;
  // A pending wake-up ends the wait at once and is consumed.
  t.Fire();
  EXPECT_EQ(WaitWithContextAndTrigger(root_, hours(1), t), Action::Triggered);
  EXPECT_FALSE(t.Done().Fired());
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  auto woken = Start([&] { return WaitWithContextAndTrigger(root_, hours(1), t); });
  // A waiter that already holds its event is woken through it, and the count stays at 1; one that
  // calls Done() only afterwards gets a signalled event. The first case is why Done() is called
  // below: a leftover wake-up would end the 3-second wait early.
  t.Fire();
  EXPECT_EQ(woken.get(), Action::Triggered);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  (void)t.Done();  // the extra pass's wake-up

  auto expired = Start([&] { return WaitWithContextAndTrigger(root_, seconds(3), t); });
  clock_.Advance(seconds(3));
  EXPECT_EQ(expired.get(), Action::Expired);

  auto [ctx, cancel] = WithCancel(root_);
  auto done = Start([&] { return WaitWithContextAndTrigger(ctx, hours(1), t); });
  cancel();
  EXPECT_EQ(done.get(), Action::ContextDone);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WaitTest, EndedContextEndsEveryWaitAtOnceUnlessAWakeUpIsPending) {
  auto [ctx, cancel] = WithCancel(root_);
  cancel();
  Trigger t;
  Channel<std::monostate> ch;
  Channel<int> ints;
  EXPECT_EQ(WaitWithContext(ctx, hours(1)), Action::ContextDone);
  EXPECT_EQ(WaitWithContextAndTrigger(ctx, hours(1), t), Action::ContextDone);
  EXPECT_EQ(WaitWithContextAndChannel(ctx, hours(1), ch), Action::ContextDone);
  // An ended context leaves ok true, since false is kept for a closed queue.
  auto r = WaitWithContextAndChannelExt(ctx, hours(1), ints);
  EXPECT_EQ(r.action, Action::ContextDone);
  EXPECT_TRUE(r.ok);
  t.Fire();
  // Context and trigger are both ready before the wait starts and either may be named, so both
  // answers are accepted.
  Action a = WaitWithContextAndTrigger(ctx, hours(1), t);
  EXPECT_TRUE(a == Action::ContextDone || a == Action::Triggered);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WaitTest, WaitWithTriggerEndsOnlyByTriggerOrDelay) {
  // It takes no context: even the end of every context around it goes unseen.
  auto [ctx, cancel] = WithCancel(root_);
  Trigger t;
  auto woken = Start([&] { return WaitWithTrigger(hours(1), t, clock_); });
  cancel();
  // This is 20 ms of real time, in which a wait that noticed the cancellation could return; a
  // timeout means it is still blocked.
  EXPECT_EQ(woken.wait_for(milliseconds(20)), std::future_status::timeout);
  t.Fire();
  EXPECT_EQ(woken.get(), Action::Triggered);
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  (void)t.Done();
  auto expired = Start([&] { return WaitWithTrigger(seconds(2), t, clock_); });
  clock_.Advance(seconds(2));
  EXPECT_EQ(expired.get(), Action::Expired);
}

TEST_F(WaitTest, ChannelWaitTakesOneValueOrSeesClosing) {
  // Both sends below run on this thread before anything receives, so the queue needs room for two.
  Channel<std::monostate> ch(2);
  ASSERT_TRUE(ch.Send(root_, {}));
  ASSERT_TRUE(ch.Send(root_, {}));
  EXPECT_EQ(WaitWithContextAndChannel(root_, hours(1), ch), Action::Triggered);
  EXPECT_EQ(ch.Size(), 1u);  // exactly one receive

  (void)ch.TryRecv();
  // The queue is empty again (two sent, one taken by the wait, one by TryRecv), so this wait
  // blocks until the next Send.
  auto woken = Start([&] { return WaitWithContextAndChannel(root_, hours(1), ch); });
  ASSERT_TRUE(ch.Send(root_, {}));
  EXPECT_EQ(woken.get(), Action::Triggered);

  auto expired = Start([&] { return WaitWithContextAndChannel(root_, seconds(1), ch); });
  clock_.Advance(seconds(1));
  EXPECT_EQ(expired.get(), Action::Expired);

  ch.Close();
  // A closed, empty queue is also reported as Triggered; this form drops the ok flag that would
  // tell closing from a value.
  EXPECT_EQ(WaitWithContextAndChannel(root_, hours(1), ch), Action::Triggered);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WaitTest, ChannelExtAnswersValueClosingExpiryAndCancellation) {
  Channel<std::string> ch(4);
  auto woken = Start([&] { return WaitWithContextAndChannelExt(root_, hours(1), ch); });
  ASSERT_TRUE(ch.Send(root_, "shard-1"));
  auto got = woken.get();
  EXPECT_EQ(got.action, Action::Triggered);
  EXPECT_EQ(got.value, "shard-1");
  EXPECT_TRUE(got.ok);

  auto expired = Start([&] { return WaitWithContextAndChannelExt(root_, seconds(1), ch); });
  clock_.Advance(seconds(1));
  got = expired.get();
  EXPECT_EQ(got.action, Action::Expired);
  EXPECT_EQ(got.value, "");
  EXPECT_TRUE(got.ok);

  auto [ctx, cancel] = WithCancel(root_);
  auto done = Start([&] { return WaitWithContextAndChannelExt(ctx, hours(1), ch); });
  cancel();
  got = done.get();
  EXPECT_EQ(got.action, Action::ContextDone);
  EXPECT_TRUE(got.ok);

  // Values queued before the closing are still delivered, then the closing.
  ASSERT_TRUE(ch.Send(root_, "last"));
  ch.Close();
  got = WaitWithContextAndChannelExt(root_, hours(1), ch);
  EXPECT_EQ(got.value, "last");
  EXPECT_TRUE(got.ok);
  // The action is the same as for a received value, so ok is what marks the closing.
  got = WaitWithContextAndChannelExt(root_, hours(1), ch);
  EXPECT_EQ(got.action, Action::Triggered);
  EXPECT_EQ(got.value, "");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vivodareze::trigger
