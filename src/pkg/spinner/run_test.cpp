#include "pkg/spinner/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace vivodareze::spinner {
namespace {

// Off a terminal the display prints the final text even when the operation
// ended at once, and only after the operation returned.
TEST(RunWithSpinner, OffATerminalTheFinalTextFollowsTheOperation) {
  ManualClock clock;
  std::mutex mu;
  std::string out;
  bool op_done = false;
  std::string seen_when_printed;
  Output o;
  o.out = [&](std::string_view t) {
    std::lock_guard lock(mu);
    out += t;
    seen_when_printed = op_done ? "after" : "before";
  };
  o.clock = &clock;
  o.local_offset = [](Time) { return 0; };
  auto r = RunWithSpinner(
      [&]() -> Result<void> {
        std::lock_guard lock(mu);
        op_done = true;
        return Ok();
      },
      [] { return std::string("Fetching tasks"); }, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "2023-11-14T22:13:20Z Fetching tasks\n");
  EXPECT_EQ(seen_when_printed, "after");
}

TEST(RetryWithSpinner, RetriesInsideOneDisplay) {
  ManualClock clock;
  std::mutex mu;
  std::string out;
  Output o;
  o.out = [&](std::string_view t) {
    std::lock_guard lock(mu);
    out += t;
  };
  o.clock = &clock;
  o.local_offset = [](Time) { return 0; };
  std::atomic<int> attempts{0};
  std::atomic<bool> finished{false};
  Result<void> result;
  std::jthread run([&] {
    result = RetryWithSpinner(
        [&]() -> Result<void> {
          if (++attempts == 1) return Failure(New("temporarily down"));
          return Ok();
        },
        seconds(30), [] { return std::string("Fetching masters"); }, o);
    finished = true;
  });
  // The retry's pause and the display's poll both wait on the clock.
  ASSERT_TRUE(clock.AwaitTimers(2));
  clock.Advance(seconds(1));
  run.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(attempts.load(), 2);
  {
    std::lock_guard lock(mu);
    // One display: the text printed once, at the poll or as the final text.
  EXPECT_TRUE(out.starts_with("2023-11-14T22:13:2") && out.ends_with("Z Fetching masters\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }

  // A permanent error ends at once.
  attempts = 0;
  auto permanent = RetryWithSpinner(
      [&]() -> Result<void> {
        ++attempts;
        return Failure(retry::Permanent(New("unauthorized")));
      },
      seconds(30), [] { return std::string("x"); }, o);
  ASSERT_FALSE(permanent);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(permanent.error().Text(), "permanent error: unauthorized");
}

}  // namespace
}  // namespace vivodareze::spinner
