/*
 * Runs an operation on the calling thread while a second thread draws its progress. The two share
 * one trigger: it is fired when the operation returns, the display then draws its final text, and
 * the join makes the caller wait for that. The retrying variants wrap their whole loop as the one
 * operation, so a single display spans all attempts.
 */
#include "pkg/spinner/run.h"

#include <memory>
#include <system_error>
#include <thread>

#include "pkg/spinner/spinner.h"
#include "pkg/spinner/throttle_spinner.h"

namespace vivodareze::spinner {

Result<void> RunWithSpinner(const std::function<Result<void>()>& op, const ProgressFunc& progress,
                            const Output& output) {
  trigger::Trigger done;
  std::unique_ptr<Progress> display;
  if (output.is_terminal) {
    display = NewSpinner(output);
  } else {
    display = std::make_unique<ThrottleSpinner>(kThrottleRepeat, kThrottleInterval, true, output);
  }
  // Declared after done and display, which its thread uses by reference, so that it is destroyed
  // before them.
  std::jthread display_task;
  try {
    display_task = std::jthread([&] { display->Run(done, progress); });
  } catch (const std::system_error&) {
    // No thread for the display: the operation still runs, unseen.
    return op();
  }
  Result<void> result = op();
  // Must come before the join: the display's Run returns only once the trigger has fired.
  done.Fire();
  display_task.join();
  return result;
}

Result<void> RetryWithSpinner(const std::function<Result<void>()>& op, Duration timeout, const ProgressFunc& progress,
                              const Output& output) {
  return RunWithSpinner([&] { return retry::Retry(op, timeout, *output.clock); }, progress, output);
}

Result<void> RetryWithSpinnerAndContext(const Context& ctx, const retry::Func& op, const ProgressFunc& progress,
                                        const Output& output) {
  return RunWithSpinner([&] { return retry::WithTimeoutContext(ctx, op); }, progress, output);
}

}  // namespace vivodareze::spinner
