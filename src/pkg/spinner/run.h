// Running one remote operation under the progress display.
#pragma once

#include <functional>

#include "pkg/retry/retry.h"
#include "pkg/spinner/display.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::spinner {

// Off a terminal: a line when the text changed, polled every 500 ms, and
// repeated every 10 s.
inline constexpr Duration kThrottleInterval = milliseconds(500);
inline constexpr Duration kThrottleRepeat = seconds(10);

// Runs op once while the display (the spinner on a terminal, else time-stamped
// lines) shows the progress; the display ends only after op returned, with
// the final text. Returns op's error unchanged.
Result<void> RunWithSpinner(const std::function<Result<void>()>& op, const ProgressFunc& progress,
                            const Output& output = StdoutOutput());

// RunWithSpinner of op retried with back-off (on the output's clock) until it
// succeeds, fails permanently or `timeout` has passed.
Result<void> RetryWithSpinner(const std::function<Result<void>()>& op, Duration timeout, const ProgressFunc& progress,
                              const Output& output = StdoutOutput());

// RunWithSpinner of op under ctx: retried until ctx's deadline when it has
// one, run once otherwise.
Result<void> RetryWithSpinnerAndContext(const Context& ctx, const retry::Func& op, const ProgressFunc& progress,
                                        const Output& output = StdoutOutput());

}  // namespace vivodareze::spinner
