// The display for output that is no terminal: the progress text as lines
// with RFC 3339 time stamps, written only when the text changed or every
// `throttle`, polled every `interval`. Nothing is written before the first
// interval has passed, except the final text of a run that ended sooner.
#pragma once

#include <string>

#include "pkg/spinner/display.h"

namespace vivodareze::spinner {

class ThrottleSpinner : public Progress {
 public:
  ThrottleSpinner(Duration throttle, Duration interval, bool timestamp, Output output)
      : throttle(throttle), interval(interval), timestamp(timestamp), output_(std::move(output)) {}

  void Run(trigger::Trigger& done, const ProgressFunc& progress) override;

  Duration throttle;
  Duration interval;
  bool timestamp;

 private:
  // One line: the local time to the second, a blank and the text.
  void print(const std::string& text);

  Output output_;
};

}  // namespace vivodareze::spinner
