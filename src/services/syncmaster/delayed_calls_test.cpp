// Calls made a little later, waiting as timers and running as jobs.
#include "services/syncmaster/delayed_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <system_error>
#include <thread>

#include "platform/runtime/testing/threads.h"
#include "services/syncmaster/testing/eventually.h"

namespace vivodareze::services::syncmaster {
namespace {

using runtime::testing::ThreadsOfThisProcess;
using testing::Eventually;

TEST(DelayedCallsTest, ACallRunsOnceItsDelayHasPassedOrIsDroppedWithItsOwner) {
  ManualClock clock;
  LoopGauge gauge;
  std::atomic<int> ran{0};
  {
    DelayedCalls calls(clock);
    calls.SetGauge(&gauge);
    calls.After(seconds(2), [&] { ++ran; });
    calls.After(seconds(60), [&] { ran += 100; });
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
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Waking loops after every task and worker change must not cost a thread
// per change while the pause runs.
TEST(DelayedCallsTest, WaitingCallsHoldNoThread) {
  constexpr int kCalls = 100;
  ManualClock clock;
  std::atomic<int> ran{0};
  DelayedCalls calls(clock);
  // The shared executor's first thread and the clock are up before counting.
  calls.After(Duration::zero(), [] {});
  const size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < kCalls; ++i) calls.After(seconds(2), [&] { ++ran; });
  ASSERT_TRUE(clock.AwaitTimers(kCalls));
  // Signed: idle threads of the executor may end meanwhile.
  const auto grown = static_cast<int64_t>(ThreadsOfThisProcess()) - static_cast<int64_t>(before);
  EXPECT_LT(grown, kCalls / 10) << "threads held by waiting calls";
  clock.Advance(seconds(2));
  EXPECT_TRUE(Eventually([&] { return ran.load() == kCalls; }));
}

// The calls touch their owner: its destruction waits for one that runs, and
// an executor that has no thread to spare takes the call a little later
// instead of dropping it.
TEST(DelayedCallsTest, OwnerWaitsForARunningCallAndACallWithoutAThreadRunsLater) {
  ManualClock clock;
  std::atomic<int> starts{0};
  Executor executor({.max_threads = 4, .start_thread = [&](std::function<void()> f) {
                       if (++starts == 1) {
                         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "no thread");
                       }
                       return std::thread(std::move(f));
                     }});
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> returned{false};
  auto calls = std::make_unique<DelayedCalls>(clock, executor);
  calls->After(seconds(1), [&] {
    entered.set_value();
    released.wait();
    returned = true;
  });
  clock.Advance(seconds(1));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the call was dropped when the executor had no thread";
  EXPECT_GE(starts.load(), 2);
  std::atomic<bool> gone{false};
  std::thread owner([&] {
    calls.reset();
    gone = true;
  });
  // Room for an owner that does not wait to show it.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(gone.load()) << "the owner went while its call ran";
  release.set_value();
  owner.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
