// Timed jobs on a manual clock: when their passes run, what wakes them
// early, and that Stop leaves nothing running.
#include "tasks/shard/timed_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/testing/eventually.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;

class TimedJob : public ::testing::Test {
 protected:
  // A job whose passes note the clock's time and answer the waits in turn
  // (none left: the job ends).
  std::shared_ptr<timedJob> Start(Duration first, std::vector<Duration> waits, trigger::Trigger* wake = nullptr) {
    waits_ = std::move(waits);
    return timedJob::Start(
        clock_, first,
        [this]() -> std::optional<Duration> {
          std::lock_guard lock(mu_);
          at_.push_back(clock_.Now() - start_);
          if (next_ >= waits_.size()) return std::nullopt;
          return waits_[next_++];
        },
        {}, wake);
  }
  size_t Passes() {
    std::lock_guard lock(mu_);
    return at_.size();
  }
  std::vector<Duration> At() {
    std::lock_guard lock(mu_);
    return at_;
  }
  // Moves the clock once the job waits again after `passes` passes.
  void Advance(size_t passes, Duration d) {
    ASSERT_TRUE(Eventually([&] { return Passes() == passes && clock_.PendingTimers() == 1; }));
    clock_.Advance(d);
  }

  ManualClock clock_;
  const Time start_ = clock_.Now();
  std::mutex mu_;
  std::vector<Duration> waits_;
  size_t next_ = 0;
  std::vector<Duration> at_;
};

TEST_F(TimedJob, PassesFollowTheWaitsTheyAnswerUntilNone) {
  auto job = Start(seconds(30), {seconds(5), seconds(60)});
  Advance(0, seconds(29));
  Advance(0, seconds(1));
  Advance(1, seconds(5));
  Advance(2, seconds(60));
  ASSERT_TRUE(Eventually([&] { return Passes() == 3; }));
  EXPECT_EQ(At(), (std::vector<Duration>{seconds(30), seconds(35), seconds(95)}));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; })) << "no wait is left once the job ended";
}

TEST_F(TimedJob, ATriggerEndsTheWait) {
  trigger::Trigger wake;
  auto job = Start(seconds(30), {seconds(30), seconds(30), seconds(30)}, &wake);
  Advance(0, seconds(10));
  wake.Fire();
  // The trigger keeps the wake-up it delivered: one more pass at once, as a
  // loop waiting on it makes, then the pass's own wait.
  ASSERT_TRUE(Eventually([&] { return Passes() == 2 && clock_.PendingTimers() == 1; }));
  EXPECT_EQ(At(), (std::vector<Duration>{seconds(10), seconds(10)}));
  EXPECT_EQ(*clock_.NextTimerDue() - clock_.Now(), seconds(30));
  job->Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  wake.Fire();
  clock_.Advance(minutes(5));
  EXPECT_EQ(Passes(), 2u) << "nothing runs after Stop";
}

TEST_F(TimedJob, StopWaitsForAPassUnderWay) {
  std::atomic<bool> in_pass{false};
  std::atomic<bool> release{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> stopped_before_the_pass_ended{false};
  auto job = timedJob::Start(clock_, seconds(1), [&]() -> std::optional<Duration> {
    in_pass = true;
    while (!release) std::this_thread::yield();
    stopped_before_the_pass_ended = stopped.load();
    return seconds(1);
  });
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return in_pass.load(); }));
  std::thread stopper([&] {
    stopping = true;
    job->Stop();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return stopping.load(); }));
  release = true;
  stopper.join();
  EXPECT_FALSE(stopped_before_the_pass_ended);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the pass's next wait was not armed";
}

}  // namespace
}  // namespace vivodareze::tasks::shard
