/*
 * Asks the operating system about a file descriptor through isatty and the TIOCGWINSZ ioctl.
 */
#include "platform/terminal/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vivodareze::terminal {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int Width(int fd, int fallback) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return fallback;
  return ws.ws_col;
}

}  // namespace vivodareze::terminal
