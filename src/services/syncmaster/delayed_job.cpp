#include "services/syncmaster/delayed_job.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/event.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::services::syncmaster {
namespace {

// A job the executor could not take (no thread to be had) is offered again
// after this long, on the real clock: the context's clock may be a test's,
// which moves only when told.
constexpr Duration kSubmitRetry = milliseconds(100);

class delayedJob final : public Waiter, public std::enable_shared_from_this<delayedJob> {
 public:
  delayedJob(const Context& ctx, std::function<void(bool)> job, Executor& executor, bool gauged)
      : ctx_(ctx), ended_(ctx.Done()), job_(std::move(job)), executor_(executor) {
    if (gauged) gauged_.emplace(ctx_);
  }

  // The timer holds the job until it fires or is stopped; the job's run
  // leaves the waiters of the context's end before anything else.
  void Arm(Duration d) {
    auto self = shared_from_this();
    std::lock_guard lock(mu_);
    // Parked before anything can wake it, so that the waker counts the wake.
    if (gauged_) gauged_->Park();
    ended_.Subscribe(this);
    timer_ = ctx_.clock().AfterFunc(d, [self] { self->Wake(true); });
    // Ended before the subscription was in place: no one would notify.
    if (ended_.Poll()) Wake(false);
  }

 private:
  // The context ended: called under the lock of its end's event, so it only
  // hands the job over.
  void Notify() override { Wake(false); }

  void Wake(bool elapsed) {
    if (woken_.exchange(true)) return;
    elapsed_ = elapsed;
    if (gauged_) gauged_->Wake();
    Submit();
  }

  void Submit() {
    auto self = shared_from_this();
    if (executor_.Submit([self] { self->Run(); })) return;
    std::lock_guard lock(retry_mu_);
    retry_ = RealClock().AfterFunc(kSubmitRetry, [self] { self->Submit(); });
  }

  void Run() {
    std::unique_ptr<TimerHandle> timer;
    {
      // Waits for Arm to have set the timer, and for a notice under way.
      std::lock_guard lock(mu_);
      ended_.Unsubscribe(this);
      timer = std::move(timer_);
    }
    if (timer) (void)timer->Stop();
    std::function<void(bool)> job = std::move(job_);
    if (!gauged_) return job(elapsed_);
    {
      GaugedJobLoop::PassScope on_this_thread(*gauged_);
      job(elapsed_);
    }
    gauged_->Leave();
  }

  const Context ctx_;
  EventCase ended_;
  std::function<void(bool)> job_;
  Executor& executor_;
  std::atomic<bool> woken_{false};
  bool elapsed_ = false;  // set by the one Wake that counts, read by Run
  std::mutex mu_;
  std::unique_ptr<TimerHandle> timer_;
  std::mutex retry_mu_;
  std::unique_ptr<TimerHandle> retry_;
  std::optional<GaugedJobLoop> gauged_;
};

}  // namespace

void RunAfter(const Context& ctx, Duration d, std::function<void(bool elapsed)> job, Executor& executor) {
  std::make_shared<delayedJob>(ctx, std::move(job), executor, false)->Arm(d);
}

void RunAfterGauged(const Context& ctx, Duration d, std::function<void(bool elapsed)> job, Executor& executor) {
  std::make_shared<delayedJob>(ctx, std::move(job), executor, true)->Arm(d);
}

}  // namespace vivodareze::services::syncmaster
