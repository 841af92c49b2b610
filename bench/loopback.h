// Loopback TCP for the benchmarks' references: what the kernel and the
// loopback cost with no library in between. Plain blocking sockets on
// 127.0.0.1, ports chosen by the system; every call answers failure as a
// value (-1, false or 0), never by throwing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vivodareze::bench {

// A listening socket on 127.0.0.1 at a port the system chose; `fd` is -1
// when it cannot be made. `flags` go to socket(2) (SOCK_NONBLOCK,
// SOCK_CLOEXEC).
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
LoopbackListener ListenLoopback(int backlog, int flags = 0);

// A connection to 127.0.0.1:`port` with Nagle's delay off, as every server
// and client measured here sets it; -1 when it cannot be made.
int DialLoopback(uint16_t port, int flags = 0);

// Each sends or receives exactly `n` bytes, or answers false.
bool SendAll(int fd, const char* data, size_t n);
bool RecvAll(int fd, char* data, size_t n);

// Seconds to move `bytes` one way through one loopback TCP connection
// (written by a thread of its own, read by the caller), in pieces of
// 256 KiB; 0 when the connection fails or the bytes do not all arrive.
double LoopbackTCPSeconds(size_t bytes);

}  // namespace vivodareze::bench
