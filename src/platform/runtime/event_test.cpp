#include "platform/runtime/event.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

TEST(Event, FiresOnceAndWakesEveryWaiter) {
  Event e;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([e] { e.Wait(); });
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(e.Fired());
  EXPECT_FALSE(Event::Never().Fired());
  EXPECT_FALSE(Event::Never().Fire());
}

// A waiter that sees the event signalled may drop it at once, while the
// firing thread, which holds no reference of its own, is still notifying.
TEST(Event, WaiterMayDropTheEventWhileFireStillRuns) {
  for (int i = 0; i < 200; ++i) {
    auto e = std::make_unique<Event>();
    std::thread firer([p = e.get()] { p->Fire(); });
    while (!e->Fired()) std::this_thread::yield();
    e.reset();
    firer.join();
  }
}

// On the real clock WaitAny watches a timer's due time itself. It must
// still end at that time, no sooner; let a source that is ready earlier win;
// and a waiter that only subscribes (no WaitAny) must still be notified.
TEST(TimerCase, RunsOutOnTheRealClockWithOrWithoutWaitAny) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  {
    const auto start = steady_clock::now();
    TimerCase timer(RealClock(), milliseconds(30));
    Event never;
    EventCase other(never);
    EXPECT_EQ(WaitAny({&other, &timer}), 1u);
    EXPECT_GE(steady_clock::now() - start, milliseconds(30));
    EXPECT_TRUE(timer.Poll());
  }
  {
    // The same case waited on again keeps its first due time. The timer is
    // long enough for the firing thread to start first on a loaded machine
    // (or under the thread sanitizer).
    TimerCase timer(RealClock(), milliseconds(2000));
    Event first;
    std::thread firer([first] { first.Fire(); });
    EventCase early(first);
    EXPECT_EQ(WaitAny({&timer, &early}), 1u);
    firer.join();
    const auto second = steady_clock::now();
    Event never;
    EventCase other(never);
    EXPECT_EQ(WaitAny({&other, &timer}), 1u);
    EXPECT_LT(steady_clock::now() - second, std::chrono::seconds(10));
  }
  {
    TimerCase timer(RealClock(), milliseconds(20));
    Waiter waiter;
    timer.Subscribe(&waiter);
    // Polled after subscribing, as WaitAny does: on a loaded machine the
    // 20 ms can pass before the waiter is subscribed, and then its
    // notification went to no one.
    EXPECT_TRUE(timer.Poll() || waiter.WaitUntil(steady_clock::now() + std::chrono::seconds(10)));
    timer.Unsubscribe(&waiter);
    EXPECT_TRUE(timer.Poll());
  }
  {
    TimerCase timer(RealClock(), milliseconds(1));
    timer.Stop();
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(timer.Poll());
  }
}

// On a manual clock the timer is the clock's: it runs out when the clock
// is moved past it, however long the test takes.
TEST(TimerCase, FollowsAManualClock) {
  ManualClock clock(Time{});
  TimerCase timer(clock, std::chrono::seconds(5));
  std::thread waiter([&] {
    Event never;
    EventCase other(never);
    EXPECT_EQ(WaitAny({&other, &timer}), 1u);
  });
  ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(timer.Poll());
  clock.Advance(std::chrono::seconds(5));
  waiter.join();
}

}  // namespace
}  // namespace vivodareze
