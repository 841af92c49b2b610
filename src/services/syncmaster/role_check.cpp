/*
 * Runs the check as a chain of callbacks: Attempt sends one request, and Answered either ends it
 * through Finish or sets a timer that leads back to Attempt. Each pending callback holds a
 * shared_ptr to the roleCheck, which keeps it alive between steps although nobody else owns it.
 */
#include "services/syncmaster/role_check.h"

#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "services/syncmaster/delayed_job.h"

namespace vivodareze::services::syncmaster {
namespace {

class roleCheck final : public std::enable_shared_from_this<roleCheck> {
 public:
  roleCheck(CancelContext whole, Duration timeout, std::shared_ptr<client::API> worker,
            std::function<void(Result<void>)> done)
      : whole_(std::move(whole)),
        pauses_(timeout, whole_.ctx.clock(), &whole_.ctx),
        perAttempt_(timeout / 2),
        worker_(std::move(worker)),
        done_(std::move(done)) {}

  void Attempt() {
    CancelContext attempt = WithTimeout(whole_.ctx, perAttempt_);
    worker_->RoleAsync(attempt.ctx, [self = shared_from_this(), end = attempt.cancel](Result<client::Role> role) {
      end();
      self->Answered(role);
    });
  }

 private:
  void Answered(const Result<client::Role>& role) {
    if (role && *role == client::RoleWorker) return Finish(Ok());
    // A wrong role is permanent and ends the check through FinalError; a failed call is merely
    // wrapped, so it can be retried.
    const Error err = role ? retry::Permanent(WithMessage(client::BadRequestError, "unexpected role"))
                           : Wrap(role.error(), "failed to get worker's role");
    if (auto final = retry::FinalError(err)) return Finish(Failure(*final));
    auto pause = pauses_.Next();
    // No pause is left within the timeout, so the last attempt's error is the outcome.
    if (!pause) return Finish(Failure(err));
    RunAfter(whole_.ctx, *pause, [self = shared_from_this()](bool elapsed) {
      if (!elapsed) return self->Finish(Failure(self->whole_.ctx.Err()));
      self->Attempt();
    });
  }

  void Finish(Result<void> outcome) {
    whole_.cancel();
    done_(std::move(outcome));
  }

  // Must stay declared before pauses_, whose initializer uses its clock and takes its context's
  // address.
  const CancelContext whole_;
  retry::Pauses pauses_;  // Answered's alone: one attempt at a time
  const Duration perAttempt_;
  const std::shared_ptr<client::API> worker_;
  const std::function<void(Result<void>)> done_;
};

}  // namespace

void CheckWorkerRole(const Context& ctx, std::shared_ptr<client::API> worker, Duration timeout,
                     std::function<void(Result<void>)> done) {
  // As a retry under the caller's context would: its deadline, when nearer,
  // cuts the whole check.
  if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, ctx.clock().Until(*deadline));
  std::make_shared<roleCheck>(WithTimeout(ctx, timeout), timeout, std::move(worker), std::move(done))->Attempt();
}

}  // namespace vivodareze::services::syncmaster
