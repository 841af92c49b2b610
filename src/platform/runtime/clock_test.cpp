#include "platform/runtime/clock.h"

#include <atomic>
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
