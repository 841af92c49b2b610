// The signal handler of the run commands: the first interrupt or terminate
// signal cancels the run, every later one ends the process.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/error.h"

namespace vivodareze::cmd::cli {

class SignalHandler {
 public:
  // Cancels the run's context.
  std::function<void()> CancelFn;
  // Ends the process (the run commands release their lock file first).
  std::function<void()> OnTerminationFunc;

  SignalHandler();
  // Stops listening: the signals get their default action again, and the
  // starting thread its old signal mask when it is the one that destroys.
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  // Subscribes to SIGINT and SIGTERM and starts the task that handles them;
  // returns at once. For each signal the task writes "Received signal: <name>"
  // on standard output; the first one then calls CancelFn, every later one
  // OnTerminationFunc and then CancelFn. One signal waits at most; one that
  // arrives while another still waits is dropped. Only one handler can
  // listen at a time in a process.
  //
  // The calling thread, and every thread it starts afterwards, no longer
  // receives the two signals (system calls there are never interrupted by
  // them); the task takes them. Call it early, from the thread that starts
  // the others.
  Result<void> Start();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vivodareze::cmd::cli
