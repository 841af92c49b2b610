#include "services/syncmaster/grace_context.h"

namespace vivodareze::services::syncmaster {
namespace {

CancelContext Detached(Clock& clock, CancelFunc& copy) {
  CancelContext detached = WithCancel(Context::Background(clock));
  copy = detached.cancel;
  return detached;
}

}  // namespace

void graceContext::runEnded::Notify() {
  std::lock_guard lock(mu_);
  if (stopped_ || timer_) return;
  timer_ = clock_.AfterFunc(grace_, [cancel = cancel_] { cancel(); });
}

void graceContext::runEnded::Stop() {
  std::unique_ptr<TimerHandle> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  if (timer) (void)timer->Stop();
}

graceContext::graceContext(const Context& run, Duration grace)
    : scope_(Detached(run.clock(), cancel_)), watch_(run.clock(), grace, cancel_), ended_(run.Done()) {
  ended_.Subscribe(&watch_);
  // A run that ended before the subscription notifies no one.
  if (ended_.Poll()) watch_.Notify();
}

graceContext::~graceContext() {
  // After this no notification is under way (both take the event's lock).
  ended_.Unsubscribe(&watch_);
  watch_.Stop();
}

}  // namespace vivodareze::services::syncmaster
