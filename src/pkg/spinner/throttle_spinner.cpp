/*
 * Prints the progress as separate lines, for output that cannot be redrawn. Run waits first and
 * asks for the text afterwards, so each decision to print compares fresh text with the line
 * printed last.
 */
#include "pkg/spinner/throttle_spinner.h"

#include "pkg/trigger/wait.h"
#include "platform/record/timestamp.h"

namespace vivodareze::spinner {

void ThrottleSpinner::print(const std::string& text) {
  std::string line;
  if (timestamp) {
    Time now = std::chrono::floor<std::chrono::seconds>(output_.clock->Now());
    record::Timestamp stamp = output_.local_offset ? record::Timestamp::FromTime(now, output_.local_offset(now))
                                                   : record::Timestamp::Local(now);
    line = stamp.Format().value_or("") + " ";
  }
  line += text;
  line += '\n';
  output_.out(line);
}

void ThrottleSpinner::Run(trigger::Trigger& done, const ProgressFunc& progress) {
  Clock& clock = *output_.clock;
  std::string last_text;
  // Counting from the start, not from a first line, lets an unchanged empty text appear only after
  // a full throttle period.
  Time last_print = clock.Now();
  for (;;) {
    bool fired = trigger::WaitWithTrigger(interval, done, clock) == trigger::Action::Triggered;
    std::string text = progress();
    if (fired) {
      // A final text equal to the last printed line is not repeated.
      if (text != last_text) print(text);
      return;
    }
    if (text != last_text || clock.Since(last_print) >= throttle) {
      print(text);
      last_text = std::move(text);
      last_print = clock.Now();
    }
  }
}

}  // namespace vivodareze::spinner
