#include "services/syncmaster/delayed_calls.h"

#include <system_error>
#include <utility>

#include "platform/runtime/event.h"

namespace vivodareze::services::syncmaster {

DelayedCalls::DelayedCalls(Clock& clock, ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)), lifetime_(WithCancel(Context::Background(clock))) {}

DelayedCalls::~DelayedCalls() {
  lifetime_.cancel();
  std::lock_guard lock(mu_);
  for (auto& c : calls_) c.thread.join();
}

bool DelayedCalls::After(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Threads that have finished are joined here, so they do not pile up.
  std::erase_if(calls_, [](Call& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  Context ctx = gauge_ ? WithLoopGauge(lifetime_.ctx, *gauge_) : lifetime_.ctx;
  std::function<void()> call = [ctx, d, fn = std::move(fn), done, start = std::make_shared<LoopStart>(ctx)] {
    {
      GaugedLoop loop(start->Pass(ctx));
      TimerCase timer(ctx.clock(), d);
      ContextCase ended(ctx);
      if (loop.Park({&timer, &ended}) == 0) {
        fn();
      } else {
        timer.Stop();
      }
    }
    done->store(true);
  };
  std::thread t;
  try {
    t = start_thread_ ? start_thread_(std::move(call)) : std::thread(std::move(call));
  } catch (const std::system_error&) {
    return false;
  }
  calls_.push_back(Call{std::move(t), std::move(done)});
  return true;
}

void DelayedCalls::SetGauge(LoopGauge* gauge) {
  std::lock_guard lock(mu_);
  gauge_ = gauge;
}

}  // namespace vivodareze::services::syncmaster
