// Runs the long-lived parts of a process under one context.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze {

// Each task runs on its own thread with the group's context. The first task
// that fails cancels that context, so the others end too; Wait joins every
// task (also those added while waiting) and returns the first failure. Tasks
// may be added at any time before Wait has returned. Destroying the group
// cancels it and joins what still runs.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return cc_.ctx; }
  void Go(std::function<Result<void>(const Context&)> task);
  Result<void> Wait();
  // Cancels the group's context without an error of its own.
  void Cancel() { cc_.cancel(); }

 private:
  CancelContext cc_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_error_;
};

}  // namespace vivodareze
