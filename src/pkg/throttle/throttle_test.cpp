#include "pkg/throttle/throttle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/trigger/trigger.h"

namespace vivodareze::throttle {
namespace {

TEST(Throttle, NeverExceedsItsLimitAndRunsEveryFunction) {
  constexpr int kFunctions = 10;
  constexpr int kLimit = 3;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, started = 0, most = 0;
  bool ran[kFunctions] = {};
  Throttle th(kLimit);
  for (int i = 0; i < kFunctions; ++i) {
    th.Add([&, i]() -> Result<void> {
      std::unique_lock lock(mu);
      ++active;
      ++started;
      most = std::max(most, active);
      ran[i] = true;
      cv.notify_all();
      // Hold the slot until the limit is reached (or nothing else can start),
      // so that a throttle letting more through would show it.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return active >= kLimit || started == kFunctions; });
      --active;
      if (i % 3 == 0) return Failure(Errorf("f{} failed", i));
      return Ok();
    });
  }
  std::vector<Error> errors = th.Run();
  EXPECT_EQ(most, kLimit);
  for (int i = 0; i < kFunctions; ++i) EXPECT_TRUE(ran[i]) << i;
  std::vector<std::string> texts;
  for (auto& e : errors) texts.push_back(e.Text());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"f0 failed", "f3 failed", "f6 failed", "f9 failed"}));

  // Running again runs every function again.
  started = 0;
  EXPECT_EQ(th.Run().size(), 4u);
  EXPECT_EQ(started, kFunctions);
}

TEST(Throttle, ErrorsStandInFinishingOrder) {
  // f0 waits until f1 has failed and freed its slot (f3 only starts then).
  trigger::Condition f3_started;
  Throttle th(3);
  th.Add([&]() -> Result<void> {
    f3_started.Wait();
    return Failure(New("first added, last to fail"));
  });
  th.Add([]() -> Result<void> { return Failure(New("fails at once")); });
  th.Add([&]() -> Result<void> {
    f3_started.Wait();
    return Ok();
  });
  th.Add([&]() -> Result<void> {
    f3_started.Set();
    return Ok();
  });
  std::vector<Error> errors = th.Run();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(), "fails at once");
  EXPECT_EQ(errors[1].Text(), "first added, last to fail");
}

// A function that throws is a failure among the others, not the end of the
// process.
TEST(Throttle, AThrowingFunctionIsAnError) {
  Throttle th(2);
  th.Add([]() -> Result<void> { throw std::runtime_error("boom"); });
  int calls = 0;
  th.Add([&]() -> Result<void> { ++calls; return Ok(); });
  std::vector<Error> errors = th.Run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "function ended by an exception: boom");
  EXPECT_EQ(calls, 1);
}

TEST(Throttle, NothingToRunAndLimitBelowOne) {
  EXPECT_TRUE(Throttle(5).Run().empty());
  int calls = 0;
  Throttle th(0);  // treated as one at a time
  for (int i = 0; i < 3; ++i) th.Add([&]() -> Result<void> { ++calls; return Ok(); });
  EXPECT_TRUE(th.Run().empty());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vivodareze::throttle
