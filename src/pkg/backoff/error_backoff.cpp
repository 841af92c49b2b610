/*
 * Turns the outcome of each pass into a delay: recent_errors_ is above zero exactly while the last
 * pass failed, and a change of outcome resets b_ before its next step.
 */
#include "pkg/backoff/error_backoff.h"

namespace vivodareze::backoff {

Duration ErrorBackoff::Next(const Error& err) {
  if (err) {
    if (recent_errors_ == 0) b_.Reset();  // errors begin
    ++recent_errors_;
  } else if (recent_errors_ > 0) {
    b_.Reset();  // errors end
    recent_errors_ = 0;
  }
  return b_.Next();
}

Duration ErrorBackoff::Reset() {
  b_.Reset();
  // Makes an error right after a reset count as a new beginning.
  recent_errors_ = 0;
  return b_.Next();
}

ErrorBackoff NewErrorBackoff(Duration min, Duration max, double factor, bool jitter) {
  return ErrorBackoff(min, max, factor, jitter);
}

Duration IncreaseDelay(Duration old_delay, double factor, Duration min, Duration max) {
  auto delay = Duration(static_cast<int64_t>(static_cast<double>(old_delay.count()) * factor));
  if (delay < min) delay = min;
  if (delay > max) delay = max;
  return delay;
}

}  // namespace vivodareze::backoff
