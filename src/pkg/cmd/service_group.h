// The tasks of a run command's services: a task group that also tells, as
// soon as it happens, that one of its tasks failed with an error other than
// the cancellation, and with which error.
#pragma once

#include <functional>
#include <mutex>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "platform/runtime/task_group.h"

namespace vivodareze::cmd {

class ServiceGroup {
 public:
  explicit ServiceGroup(const Context& parent) : group_(parent) {}

  const Context& context() const { return group_.context(); }
  // As TaskGroup::Go; an error of the task other than the cancellation is
  // the group's failure (the first one counts).
  void Go(std::function<Result<void>(const Context&)> task);
  // Joins every task; the first error of any task, as TaskGroup::Wait.
  Result<void> Wait() { return group_.Wait(); }

  // Signalled at the first failure; the other tasks are cancelled then.
  const Event& Failed() const { return failed_; }
  Error FirstFailure() const;

 private:
  TaskGroup group_;
  Event failed_;
  mutable std::mutex mu_;
  Error first_failure_;
};

}  // namespace vivodareze::cmd
