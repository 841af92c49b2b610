// A TCP port of the loopback interface for a program a test starts, chosen
// before the program runs (it must be named in its flags and in those of its
// peers).
#pragma once

#include <sys/socket.h>

namespace vivodareze::testing {

// A port that was free a moment ago on 127.0.0.1 (AF_INET) or ::1 (AF_INET6);
// 0 when none could be found. It is taken at random below the kernel's
// ephemeral range where that has room: a port the kernel hands out itself (to
// a server of another test bound to port 0, or as the local port of any
// outgoing connection) may otherwise be taken between this choice and the
// program's bind, which the process tests saw on a busy machine. A process
// never gets the same port twice.
int FreePort(int family = AF_INET);

}  // namespace vivodareze::testing
