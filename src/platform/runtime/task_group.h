// Runs the long-lived parts of a process under one context.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/thread.h"

namespace vivodareze {

// Each task runs on its own std::jthread (or a Thread with a stack size of
// its own) with the group's context. The first
// task that fails cancels that context, so the others end too; Wait joins
// every task (also those added while waiting) and returns the first failure.
// Tasks may be added at any time before Wait has returned. Destroying the
// group cancels it and joins what still runs.
//
// A thread that cannot be made (the system's limit) and an exception thrown
// by a task are failures of the group like a task's error: they cancel it and
// Wait returns them. Nothing is thrown to the caller of Go.
class TaskGroup {
 public:
  // Starts a thread that runs the function; it may throw (thread limit).
  // Tests make it fail.
  using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

  explicit TaskGroup(const Context& parent, ThreadStarter start_thread = nullptr);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return cc_.ctx; }
  void Go(std::function<Result<void>(const Context&)> task);
  // Like Go, on a thread with a stack of stack_bytes: kWaitingStackBytes for
  // a task that only waits and takes small steps.
  void Go(size_t stack_bytes, std::function<Result<void>(const Context&)> task);
  Result<void> Wait();
  // Cancels the group's context without an error of its own.
  void Cancel() { cc_.cancel(); }

 private:
  void Fail(Error err);

  CancelContext cc_;
  const ThreadStarter start_thread_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  std::vector<Thread> sized_threads_;
  Error first_error_;
};

}  // namespace vivodareze
