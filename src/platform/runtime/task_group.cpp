#include "platform/runtime/task_group.h"

namespace vivodareze {

TaskGroup::TaskGroup(const Context& parent) : cc_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  cc_.cancel();
  (void)Wait();
}

void TaskGroup::Go(std::function<Result<void>(const Context&)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Result<void> r = task(cc_.ctx);
    if (!r) {
      {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = r.error();
      }
      cc_.cancel();
    }
  });
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  // Like the end of any context's use: the parent forgets the group.
  cc_.cancel();
  std::lock_guard lock(mu_);
  return ToResult(first_error_);
}

}  // namespace vivodareze
