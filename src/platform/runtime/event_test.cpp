#include "platform/runtime/event.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/loop_gauge.h"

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

// On the real clock the waiting thread keeps a timer's time itself: the wait
// ends when the delay has run out, whichever wait it is (a plain one, or a
// loop parked under a gauge), and a stopped timer never ends it.
TEST(TimerCase, OnTheRealClockTheWaitEndsByItself) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<size_t(std::span<Waitable* const>)> wait;
  };
  LoopGauge gauge;
  const Context gauged = WithLoopGauge(Context::Background(), gauge);
  const Case cases[] = {
      {"WaitAny", [](std::span<Waitable* const> s) { return WaitAny(s); }},
      {"a parked loop", [&](std::span<Waitable* const> s) { return GaugedLoop(gauged).Park(s); }},
  };
  for (const auto& c : cases) {
    Event never;
    EventCase other(never);
    auto start = std::chrono::steady_clock::now();
    auto ended = std::async(std::launch::async, [&] {
      TimerCase timer(RealClock(), 30ms);
      Waitable* sources[] = {&other, &timer};
      return c.wait(sources);
    });
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << c.what;
    EXPECT_EQ(ended.get(), 1u) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << c.what;
  }

  TimerCase stopped(RealClock(), 1ms);
  stopped.Stop();
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(stopped.Poll());
  EXPECT_FALSE(stopped.ReadyBy());
  TimerCase at_once(RealClock(), Duration::zero());
  EXPECT_TRUE(at_once.Poll());
}

}  // namespace
}  // namespace vivodareze
