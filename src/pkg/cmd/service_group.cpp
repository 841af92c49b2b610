/*
 * Wraps a task so that its error, unless it is the cancellation, is recorded before the task group
 * receives it.
 */
#include "pkg/cmd/service_group.h"

#include "pkg/errors/errors.h"
#include "platform/runtime/catching.h"

namespace vivodareze::cmd {

void ServiceGroup::Go(std::function<Result<void>(const Context&)> task) {
  group_.Go([this, task = std::move(task)](const Context& ctx) -> Result<void> {
    Result<void> r = Catching("task", [&] { return task(ctx); });
    if (!r && !errors::IsContextCanceled(r.error())) {
      {
        std::lock_guard lock(mu_);
        if (!first_failure_) first_failure_ = r.error();
      }
      // Fired after the error is stored, so a waiter woken by it finds FirstFailure set.
      failed_.Fire();
    }
    return r;
  });
}

Error ServiceGroup::FirstFailure() const {
  std::lock_guard lock(mu_);
  return first_failure_;
}

}  // namespace vivodareze::cmd
