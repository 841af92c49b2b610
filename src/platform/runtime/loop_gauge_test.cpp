#include "platform/runtime/loop_gauge.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

// A source the test makes ready by hand. While `hold` is set its Poll blocks,
// so the parked loop's thread cannot get out of Park and count itself.
class HandSource final : public Waitable {
 public:
  bool Poll() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !hold_; });
    return ready_;
  }
  void Subscribe(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiter_ = w;
    cv_.notify_all();
  }
  void Unsubscribe(Waiter*) override {
    std::lock_guard lock(mu_);
    waiter_ = nullptr;
  }
  bool AwaitSubscribed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return waiter_ != nullptr; });
  }
  // Readies the source and notifies its waiter the way a source does: under
  // its lock, and with every later Poll blocked until Release.
  void FireAndHold() {
    std::lock_guard lock(mu_);
    ready_ = true;
    hold_ = true;
    if (waiter_) waiter_->Notify();
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Waiter* waiter_ = nullptr;
  bool ready_ = false;
  bool hold_ = false;
};

TEST(LoopGauge, AWakeIsCountedByTheWakerBeforeTheLoopRuns) {
  LoopGauge gauge;
  const Context ctx = WithLoopGauge(Context::Background(), gauge);
  HandSource source;
  std::thread loop([&] {
    GaugedLoop member(ctx);
    EXPECT_EQ(member.Park({&source}), 0u);
  });
  ASSERT_TRUE(source.AwaitSubscribed());
  ASSERT_TRUE(gauge.AwaitParked(1));
  source.FireAndHold();
  // The loop's thread is stuck in Poll: only the notification can count it.
  EXPECT_EQ(gauge.Running(), 1);
  EXPECT_EQ(gauge.Wakes(), 1u);
  source.Release();
  loop.join();
  EXPECT_EQ(gauge.Loops(), 0);
  EXPECT_EQ(gauge.Running(), 0);
}

// The use in tests: advance a manual clock, then wait for the loops to park.
TEST(LoopGauge, AfterAnAdvanceAwaitParkedWaitsForThePassItStarted) {
  ManualClock clock;
  LoopGauge gauge;
  CancelContext run = WithCancel(WithLoopGauge(Context::Background(clock), gauge));
  std::atomic<int> passes{0};
  Event slow_pass;  // the second pass lasts until this fires
  std::thread loop([&] {
    GaugedLoop member(run.ctx);
    for (;;) {
      if (passes.fetch_add(1) + 1 == 2) slow_pass.Wait();
      TimerCase timer(clock, seconds(1));
      ContextCase done(run.ctx);
      if (member.Park({&done, &timer}) == 0) return;
    }
  });
  ASSERT_TRUE(gauge.AwaitParked(1));
  EXPECT_EQ(passes.load(), 1);
  clock.Advance(seconds(1));
  EXPECT_FALSE(gauge.AwaitParked(1, milliseconds(50))) << "the second pass has not ended";
  slow_pass.Fire();
  ASSERT_TRUE(gauge.AwaitParked(1));
  EXPECT_EQ(passes.load(), 2);
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(gauge.AwaitParked(1));
  EXPECT_EQ(passes.load(), 2) << "no timer was due";
  run.cancel();
  loop.join();
  EXPECT_EQ(gauge.Wakes(), 2u);
}

// A call to a peer that never answers ends only when the clock passes its
// deadline: AwaitQuiet lets the test see the call waiting, and the deadline's
// end is counted inside the Advance that passed it.
TEST(LoopGauge, ACallIsQuietUntilItsDeadlinePasses) {
  ManualClock clock;
  LoopGauge gauge;
  CancelContext run = WithCancel(WithLoopGauge(Context::Background(clock), gauge));
  Event parked_again;
  std::thread loop([&] {
    GaugedLoop member(run.ctx);
    {
      CancelScope call(WithTimeout(run.ctx, seconds(10)));
      GaugedCall waiting(call.ctx());
      call.ctx().Done().Wait();  // the silent peer
    }
    ContextCase done(run.ctx);
    member.Park({&done});
  });
  ASSERT_TRUE(gauge.AwaitQuiet(1));
  EXPECT_EQ(gauge.Calling(), 1);
  EXPECT_FALSE(gauge.AwaitParked(1, milliseconds(50))) << "a call under way is not parked";
  clock.Advance(seconds(10));
  EXPECT_EQ(gauge.Calling(), 0);
  ASSERT_TRUE(gauge.AwaitParked(1));
  run.cancel();
  loop.join();
}

TEST(LoopGauge, WithoutAGaugeParkIsAPlainWait) {
  EXPECT_EQ(LoopGaugeOf(Context::Background()), nullptr);
  Event e;
  e.Fire();
  EventCase never(Event::Never()), fired(e);
  GaugedLoop member(Context::Background());
  EXPECT_EQ(member.Park({&never, &fired}), 1u);
  GaugedCall call(Context::Background());
}

}  // namespace
}  // namespace vivodareze
