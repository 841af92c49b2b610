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

// A starter that parks as soon as it has started a loop: the loop counts from
// its LoopStart, so the two are never seen parked before the loop's thread
// has joined and parked too. A LoopStart nobody took over ends with itself.
TEST(LoopGauge, AStartedLoopCountsFromItsStartNotFromItsThread) {
  LoopGauge gauge;
  CancelContext run = WithCancel(WithLoopGauge(Context::Background(), gauge));
  Event let_the_loop_run, started;
  std::thread loop;
  std::thread starter([&] {
    GaugedLoop member(run.ctx);
    LoopStart start(run.ctx);
    loop = std::thread([&, start = std::move(start)] {
      let_the_loop_run.Wait();
      GaugedLoop child(start.Pass(run.ctx));
      ContextCase done(run.ctx);
      child.Park({&done});
    });
    started.Fire();
    ContextCase done(run.ctx);
    member.Park({&done});
  });
  started.Wait();
  EXPECT_EQ(gauge.Loops(), 2);
  EXPECT_FALSE(gauge.AwaitParked(1, milliseconds(50))) << "the started loop has not parked yet";
  let_the_loop_run.Fire();
  ASSERT_TRUE(gauge.AwaitParked(2));
  EXPECT_EQ(gauge.Loops(), 2) << "the loop took over its start's membership";
  run.cancel();
  starter.join();
  loop.join();
  EXPECT_EQ(gauge.Loops(), 0);
  EXPECT_EQ(gauge.Running(), 0);

  { LoopStart unused(run.ctx); }
  EXPECT_EQ(gauge.Loops(), 0);
  EXPECT_EQ(gauge.Running(), 0);
}

// A loop without a thread: parked from Park until the first Wake, which a
// waker may call more than once.
TEST(LoopGauge, AJobLoopIsParkedBetweenParkAndTheFirstWake) {
  LoopGauge gauge;
  const Context ctx = WithLoopGauge(Context::Background(), gauge);
  GaugedJobLoop job(ctx);
  EXPECT_FALSE(gauge.AwaitParked(1, milliseconds(0)));
  job.Park();
  ASSERT_TRUE(gauge.AwaitParked(1, milliseconds(0)));
  job.Wake();
  job.Wake();
  EXPECT_EQ(gauge.Running(), 1);
  EXPECT_EQ(gauge.Wakes(), 1u);
  job.Park();
  job.Leave();
  job.Wake();
  EXPECT_EQ(gauge.Loops(), 0);
  EXPECT_EQ(gauge.Running(), 0);
  GaugedJobLoop ungauged(Context::Background());
  ungauged.Park();
  ungauged.Wake();
}

// A pause in the middle of a pass (a retry's) parks the loop whose pass it
// is, of a thread loop as of one without a thread; on another thread it is a
// plain wait that counts nothing.
TEST(LoopGauge, AWaitInsideAPassParksItsLoop) {
  ManualClock clock;
  LoopGauge gauge;
  CancelContext run = WithCancel(WithLoopGauge(Context::Background(clock), gauge));
  std::atomic<int> paused{0};
  auto pause = [&] {
    TimerCase timer(clock, seconds(1));
    EXPECT_EQ(ParkAny({&timer}), 0u);
    ++paused;
  };
  std::thread loop([&] {
    GaugedLoop member(run.ctx);
    pause();
    ContextCase done(run.ctx);
    member.Park({&done});
  });
  GaugedJobLoop job(run.ctx);
  std::thread pass([&] {
    GaugedJobLoop::PassScope on_this_thread(job);
    pause();
    job.Park();
  });
  ASSERT_TRUE(gauge.AwaitParked(2));
  EXPECT_EQ(paused.load(), 0);
  clock.Advance(seconds(1));
  ASSERT_TRUE(gauge.AwaitParked(2));
  EXPECT_EQ(paused.load(), 2);
  pass.join();
  run.cancel();
  loop.join();

  std::thread elsewhere(pause);
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(gauge.Running(), 0);
  clock.Advance(seconds(1));
  elsewhere.join();
  EXPECT_EQ(paused.load(), 3);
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
