// Calls made a little later on threads of their own.
#include "services/syncmaster/delayed_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "services/syncmaster/testing/eventually.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;

TEST(DelayedCallsTest, ACallRunsOnceItsDelayHasPassedOrIsDroppedWithItsOwner) {
  ManualClock clock;
  LoopGauge gauge;
  std::atomic<int> ran{0};
  {
    DelayedCalls calls(clock);
    calls.SetGauge(&gauge);
    ASSERT_TRUE(calls.After(seconds(2), [&] { ++ran; }));
    ASSERT_TRUE(calls.After(seconds(60), [&] { ran += 100; }));
    ASSERT_TRUE(gauge.AwaitParked(2)) << "both calls wait on the clock";
    clock.Advance(seconds(1));
    ASSERT_TRUE(gauge.AwaitParked(2));
    EXPECT_EQ(ran.load(), 0) << "ran before its delay";
    clock.Advance(seconds(1));
    ASSERT_TRUE(gauge.AwaitParked(1)) << "the call that was due has run and ended";
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(gauge.Loops(), 1);
  }
  EXPECT_EQ(ran.load(), 1) << "the call still waiting is dropped when its owner goes";
  EXPECT_EQ(gauge.Loops(), 0);
}

// A process at its limit of threads: the call is dropped and the caller
// told, instead of an exception out of the service that asked.
TEST(DelayedCallsTest, ACallWithoutAThreadIsDroppedAndSaidSo) {
  ManualClock clock;
  std::atomic<int> starts{0};
  DelayedCalls calls(clock, [&](std::function<void()> f) {
    if (++starts == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    }
    return std::thread(std::move(f));
  });
  std::atomic<int> ran{0};
  EXPECT_FALSE(calls.After(seconds(1), [&] { ran += 10; }));
  EXPECT_TRUE(calls.After(seconds(1), [&] { ++ran; }));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
