// What the process knows about the terminal it writes to.
#pragma once

namespace vivodareze::terminal {

// The descriptor is a terminal (standard output: 1).
bool IsTerminal(int fd);

// The terminal's width in columns; the fallback when fd is no terminal or
// reports no width.
int Width(int fd, int fallback = 80);

}  // namespace vivodareze::terminal
