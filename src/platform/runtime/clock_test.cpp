#include "platform/runtime/clock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/event.h"

namespace vivodareze {
namespace {

TEST(ManualClock, FiresDueTimersInOrderOnAdvance) {
  ManualClock clock;
  Time start = clock.Now();
  std::vector<int> fired;
  auto h2 = clock.AfterFunc(seconds(2), [&] { fired.push_back(2); });
  auto h1 = clock.AfterFunc(seconds(1), [&] { fired.push_back(1); });
  auto h3 = clock.AfterFunc(seconds(3), [&] { fired.push_back(3); });
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(milliseconds(2500));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, milliseconds(2500));
  EXPECT_TRUE(h3->Stop());
  EXPECT_FALSE(h3->Stop());
  EXPECT_FALSE(h1->Stop());
  clock.Advance(seconds(10));
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClock, ZeroDelayRunsAtOnce) {
  ManualClock clock;
  bool ran = false;
  auto h = clock.AfterFunc(Duration::zero(), [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(h->Stop());
}

TEST(ManualClock, AwaitTimersSeesATimerArmedByAnotherThread) {
  ManualClock clock;
  std::thread t([&] {
    Timer timer(clock, seconds(60));
    timer.Expired().Wait();
  });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(seconds(60));
  t.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RealClock, TimerFiresAndStopPreventsIt) {
  Timer t(RealClock(), milliseconds(1));
  t.Expired().Wait();
  EXPECT_TRUE(t.Expired().Fired());
  std::atomic<bool> ran{false};
  auto h = RealClock().AfterFunc(hours(1), [&] { ran = true; });
  EXPECT_TRUE(h->Stop());
  EXPECT_FALSE(ran);
}

// Whether `fired` is signalled within `limit`; the limit's wait does not use
// the clock's timer thread, so it ends even when that thread sleeps on.
bool FiresWithin(const Event& fired, milliseconds limit = seconds(10)) {
  EventCase done(fired);
  TimerCase limit_case(RealClock(), limit);
  return WaitAny({&done, &limit_case}) == 0;
}

// Lets a short timer run, after which the timer thread goes back to sleep
// until the earliest timer left (or for good when none is left).
void LetTheTimerThreadRun(std::vector<std::unique_ptr<TimerHandle>>& held) {
  Event ran;
  held.push_back(RealClock().AfterFunc(microseconds(200), [ran] { ran.Fire(); }));
  if (!FiresWithin(ran)) ADD_FAILURE() << "a short timer did not fire";
}

// The timer thread sleeps until the earliest timer it knows of and is woken
// only for a timer due before that. Each case leaves it in one state (asleep
// with no timer, asleep until a far timer, asleep until a far timer already
// stopped, asleep until a near timer that was stopped, running a timer's
// call, asleep until a nearer timer) and then arms a short timer, which must
// still fire. Each case runs a number of times, so that the thread is met
// both on its way to sleep and asleep.
TEST(RealClock, ATimerArmedWhateverTheTimerThreadWaitsForFires) {
  using Held = std::vector<std::unique_ptr<TimerHandle>>;
  auto fire = [](Event fired) { return [fired] { fired.Fire(); }; };
  struct Case {
    const char* name;
    // Arms the short timer whose call fires `fired`; keeps handles in `held`.
    std::function<void(Event fired, Held& held)> arm;
  } cases[] = {
      {"asleep with no timer",
       [&](Event fired, Held& held) {
         LetTheTimerThreadRun(held);
         held.push_back(RealClock().AfterFunc(milliseconds(1), fire(fired)));
       }},
      {"asleep until a far timer",
       [&](Event fired, Held& held) {
         held.push_back(RealClock().AfterFunc(hours(1), [] {}));
         LetTheTimerThreadRun(held);
         held.push_back(RealClock().AfterFunc(milliseconds(1), fire(fired)));
       }},
      {"asleep until a far timer that was stopped",
       [&](Event fired, Held& held) {
         auto far = RealClock().AfterFunc(hours(1), [] {});
         LetTheTimerThreadRun(held);
         EXPECT_TRUE(far->Stop());
         held.push_back(RealClock().AfterFunc(milliseconds(1), fire(fired)));
       }},
      {"armed by a timer's call",
       [&](Event fired, Held& held) {
         auto inner = std::make_shared<std::unique_ptr<TimerHandle>>();
         held.push_back(RealClock().AfterFunc(microseconds(200), [fired, inner] {
           *inner = RealClock().AfterFunc(milliseconds(1), [fired] { fired.Fire(); });
         }));
       }},
      {"due after a stopped timer the thread sleeps until",
       [&](Event fired, Held& held) {
         auto nearer = RealClock().AfterFunc(milliseconds(20), [] {});
         LetTheTimerThreadRun(held);
         (void)nearer->Stop();
         held.push_back(RealClock().AfterFunc(milliseconds(30), fire(fired)));
       }},
      {"due after a nearer timer",
       [&](Event fired, Held& held) {
         held.push_back(RealClock().AfterFunc(milliseconds(1), [] {}));
         held.push_back(RealClock().AfterFunc(milliseconds(2), fire(fired)));
       }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      Event fired;
      Held held;
      c.arm(fired, held);
      ASSERT_TRUE(FiresWithin(fired)) << c.name << ", round " << round;
      for (auto& h : held) h->Stop();
    }
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},        {Duration(5), "5ns"},         {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},    {milliseconds(1500), "1.5s"}, {seconds(120), "2m0s"},
      {seconds(3723), "1h2m3s"},       {-seconds(1), "-1s"},         {microseconds(2), "2µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace vivodareze
