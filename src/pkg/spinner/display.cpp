/*
 * Describes standard output as a display target, taking sink, terminal state and width from the
 * process's stdout.
 */
#include "pkg/spinner/display.h"

#include <unistd.h>

#include "platform/terminal/terminal.h"

namespace vivodareze::spinner {

Output StdoutOutput() {
  Output o;
  o.out = terminal::FileSink(stdout);
  o.is_terminal = terminal::IsTerminal(STDOUT_FILENO);
  o.width = terminal::Width(STDOUT_FILENO);
  return o;
}

}  // namespace vivodareze::spinner
