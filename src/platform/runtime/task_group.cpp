/*
 * Runs tasks on threads of their own and gathers their outcome. Go wraps a task so that its error
 * or exception reaches Fail, which stores the first error and cancels the shared context. Wait
 * takes the thread lists in batches and joins them until none are left. mu_ guards the lists and
 * the error, but is not held during a join, so running tasks can still call Go and Fail.
 */
#include "platform/runtime/task_group.h"

#include <exception>

#include "platform/runtime/catching.h"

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
  // Cancelled only once the error is stored: tasks woken by this may fail too, and theirs must not
  // come first.
  cc_.cancel();
}

void TaskGroup::Go(std::function<Result<void>(const Context&)> task) { Go(0, std::move(task)); }

void TaskGroup::Go(size_t stack_bytes, std::function<Result<void>(const Context&)> task) {
  auto run = [this, task = std::move(task)] {
    if (Result<void> r = Catching("task", [&] { return task(cc_.ctx); }); !r) Fail(r.error());
  };
  Error no_thread;
  {
    std::lock_guard lock(mu_);
    try {
      if (start_thread_) {
        threads_.push_back(start_thread_(std::move(run)));
      } else if (stack_bytes > 0) {
        sized_threads_.emplace_back(stack_bytes, std::move(run));
      } else {
        threads_.emplace_back(std::move(run));
      }
    } catch (const std::exception& e) {
      no_thread = Errorf("no thread for a task: {}", e.what());
    }
  }
  // Called with mu_ released, since Fail locks it again.
  if (no_thread) Fail(std::move(no_thread));
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    std::vector<Thread> sized;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
      sized.swap(sized_threads_);
    }
    // A task adds its threads before it ends, so the look after its join finds them.
    if (batch.empty() && sized.empty()) break;
    for (auto& t : batch) t.join();
    for (auto& t : sized) t.join();
  }
  // Like the end of any context's use: the parent forgets the group.
  cc_.cancel();
  std::lock_guard lock(mu_);
  return ToResult(first_error_);
}

}  // namespace vivodareze
