// Delays between the passes of a polling loop.
#pragma once

#include "platform/backoffkit/backoff.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::backoff {

// A delay that grows while the outcome of the passes stays the same and starts
// again from its minimum whenever errors begin or end. One ErrorBackoff serves
// one loop; it is not meant to be shared between threads.
class ErrorBackoff {
 public:
  ErrorBackoff() = default;
  ErrorBackoff(Duration min, Duration max, double factor, bool jitter) : b_(min, max, factor, jitter) {}

  // The delay before the next pass, given the outcome of the pass just made.
  Duration Next(const Error& err);
  // The delay before the next pass, counted from the start again (the minimum).
  Duration Reset();

 private:
  backoffkit::Backoff b_;
  int recent_errors_ = 0;
};

ErrorBackoff NewErrorBackoff(Duration min, Duration max, double factor, bool jitter);

// oldDelay stretched by factor (truncated to whole nanoseconds), raised to min
// and then lowered to max, so max wins when min exceeds it.
Duration IncreaseDelay(Duration old_delay, double factor, Duration min, Duration max);

}  // namespace vivodareze::backoff
