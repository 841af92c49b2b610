#include "platform/runtime/task_group.h"

#include <exception>

namespace vivodareze {

TaskGroup::TaskGroup(const Context& parent, ThreadStarter start_thread)
    : cc_(WithCancel(parent)), start_thread_(std::move(start_thread)) {}

TaskGroup::~TaskGroup() {
  cc_.cancel();
  (void)Wait();
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!first_error_) first_error_ = std::move(err);
  }
  cc_.cancel();
}

void TaskGroup::Go(std::function<Result<void>(const Context&)> task) {
  auto run = [this, task = std::move(task)] {
    try {
      Result<void> r = task(cc_.ctx);
      if (!r) Fail(r.error());
    } catch (const std::exception& e) {
      Fail(Errorf("task ended by an exception: {}", e.what()));
    } catch (...) {
      Fail(New("task ended by an exception"));
    }
  };
  Error no_thread;
  {
    std::lock_guard lock(mu_);
    try {
      threads_.push_back(start_thread_ ? start_thread_(std::move(run)) : std::jthread(std::move(run)));
    } catch (const std::exception& e) {
      no_thread = Errorf("no thread for a task: {}", e.what());
    }
  }
  if (no_thread) Fail(std::move(no_thread));
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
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
