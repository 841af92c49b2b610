#include "services/syncmaster/delayed_calls.h"

#include <memory>
#include <utility>

#include "services/syncmaster/delayed_job.h"

namespace vivodareze::services::syncmaster {

DelayedCalls::DelayedCalls(Clock& clock, Executor& executor)
    : executor_(executor), lifetime_(WithCancel(Context::Background(clock))) {}

DelayedCalls::~DelayedCalls() {
  // The calls still waiting run at once, told that the wait ended early.
  lifetime_.cancel();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return pending_ == 0; });
}

void DelayedCalls::After(Duration d, std::function<void()> fn) {
  LoopGauge* gauge;
  {
    std::lock_guard lock(mu_);
    ++pending_;
    gauge = gauge_;
  }
  const Context ctx = gauge ? WithLoopGauge(lifetime_.ctx, *gauge) : lifetime_.ctx;
  // Counts the call as ended when the job and what it holds go, which is
  // after the call has left the gauge: once the destructor returns, nothing
  // of the call is left.
  auto ending = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) ended_.notify_all();
  });
  RunAfterGauged(
      ctx, d,
      [fn = std::move(fn), ending = std::move(ending)](bool elapsed) {
        if (elapsed) fn();
      },
      executor_);
}

void DelayedCalls::SetGauge(LoopGauge* gauge) {
  std::lock_guard lock(mu_);
  gauge_ = gauge;
}

}  // namespace vivodareze::services::syncmaster
