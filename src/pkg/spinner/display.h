// The progress display of operator commands: while a remote call runs, a
// command shows what it does. On a terminal a spinner redraws a block of up
// to ten lines in place; elsewhere (a pipe, a file) throttled lines with
// time stamps keep collected logs short.
#pragma once

#include <functional>
#include <string>

#include "pkg/trigger/trigger.h"
#include "platform/runtime/clock.h"
#include "platform/terminal/sink.h"

namespace vivodareze::spinner {

// The current progress text; it may hold several lines and may be empty.
using ProgressFunc = std::function<std::string()>;

// A progress display.
class Progress {
 public:
  virtual ~Progress() = default;
  // Shows the progress until the trigger fires, then the final text once
  // more, and returns.
  virtual void Run(trigger::Trigger& done, const ProgressFunc& progress) = 0;
};

// Where a display draws and what it takes its time from.
struct Output {
  terminal::Sink out;
  // The output is a terminal: the spinner, else the throttled lines.
  bool is_terminal = false;
  // Columns of the terminal.
  int width = 80;
  Clock* clock = &RealClock();
  // Seconds east of UTC of the local zone at a time; the system's zone when
  // empty.
  std::function<int(Time)> local_offset;
};

// Standard output, as the process finds it.
Output StdoutOutput();

}  // namespace vivodareze::spinner
