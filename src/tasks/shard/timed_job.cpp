#include "tasks/shard/timed_job.h"

#include "platform/runtime/executor.h"

namespace vivodareze::tasks::shard {

namespace {
// A pass the runner could not take (no thread to be had) is offered again
// after this long, on the real clock: the job's clock may be a test's, which
// moves only when told.
constexpr Duration kRunnerRetry = std::chrono::milliseconds(100);
}  // namespace

struct timedJob::Private {};

std::shared_ptr<timedJob> timedJob::Start(Clock& clock, Duration first, Pass pass, Runner runner,
                                          trigger::Trigger* wake) {
  if (!runner) {
    runner = [](std::function<void()> job) { return Executor::Shared().Submit(std::move(job)).has_value(); };
  }
  auto job = std::make_shared<timedJob>(clock, std::move(pass), std::move(runner), wake, Private{});
  bool ready;
  {
    std::lock_guard lock(job->mu_);
    ready = job->arm(first);
  }
  if (ready) job->fire(job->armed_.load() / 2);
  return job;
}

timedJob::timedJob(Clock& clock, Pass pass, Runner runner, trigger::Trigger* wake, const Private&)
    : clock_(clock), runner_(std::move(runner)), wake_(wake), pass_(std::move(pass)) {}

timedJob::~timedJob() { Stop(); }

void timedJob::Waker::Notify() { job_->fire(job_->armed_.load() / 2); }

bool timedJob::arm(Duration delay) {
  if (stopped_) return false;
  const uint64_t arming = ++armings_;
  armed_ = arming * 2;
  std::weak_ptr<timedJob> weak = weak_from_this();
  timer_ = clock_.AfterFunc(delay, [weak, arming] {
    if (auto self = weak.lock()) self->fire(arming);
  });
  if (wake_ != nullptr) {
    woken_.emplace(wake_->Done());
    woken_->Subscribe(&waker_);
    // Fired before the subscription was in place: no one would notify.
    return woken_->Poll();
  }
  return false;
}

void timedJob::disarmLocked() {
  if (timer_) timer_->Stop();
  timer_.reset();
  {
    std::lock_guard retry_lock(retryMu_);
    if (retry_) retry_->Stop();
    retry_.reset();
  }
  if (woken_) woken_->Unsubscribe(&waker_);
  woken_.reset();
}

void timedJob::fire(uint64_t arming) {
  // The first of the timer and the trigger of this arming, and none of an
  // earlier one whose timer ran late.
  uint64_t unfired = arming * 2;
  if (!armed_.compare_exchange_strong(unfired, arming * 2 + 1)) return;
  schedule();
}

void timedJob::schedule() {
  std::weak_ptr<timedJob> weak = weak_from_this();
  auto job = [weak] {
    if (auto self = weak.lock()) self->runPass();
  };
  if (runner_(job)) return;
  // Not mu_: this may run under the trigger's lock, which disarming takes
  // under mu_.
  std::lock_guard lock(retryMu_);
  retry_ = RealClock().AfterFunc(kRunnerRetry, [weak] {
    if (auto self = weak.lock()) self->schedule();
  });
}

void timedJob::runPass() {
  Pass pass;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || running_) return;
    disarmLocked();
    running_ = true;
    runningOn_ = std::this_thread::get_id();
    pass = pass_;
  }
  std::optional<Duration> next;
  try {
    next = pass();
  } catch (...) {
    next.reset();  // a pass that throws ends its job
  }
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    idle_.notify_all();
    if (next) ready = arm(*next);
  }
  if (ready) fire(armed_.load() / 2);
}

void timedJob::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  disarmLocked();
  if (running_ && runningOn_ != std::this_thread::get_id()) idle_.wait(lock, [&] { return !running_; });
  if (!running_) pass_ = nullptr;
}

}  // namespace vivodareze::tasks::shard
