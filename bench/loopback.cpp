/*
 * Opens, uses and times plain IPv4 TCP connections on the loopback interface. A listener binds to
 * port 0 and reads back the port it was given, which a dialer then connects to. The transfer
 * helpers loop because a stream socket may move fewer bytes than asked. The one-way timing opens
 * both ends itself, then sends from a second thread while the caller receives.
 */
#include "bench/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace vivodareze::bench {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

LoopbackListener ListenLoopback(int backlog, int flags) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  if (l.fd < 0) return l;
  // Port 0 asks the system for a free one; getsockname then overwrites `addr` with the port
  // chosen.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(l.fd);
    return {};
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

int DialLoopback(uint16_t port, int flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double LoopbackTCPSeconds(size_t bytes) {
  LoopbackListener listener = ListenLoopback(1);
  if (listener.fd < 0) return 0;
  int out = DialLoopback(listener.port);
  // The kernel completes the connection from the backlog, so one thread can dial first and accept
  // afterwards.
  int in = out < 0 ? -1 : ::accept(listener.fd, nullptr, nullptr);
  ::close(listener.fd);
  if (in < 0) {
    if (out >= 0) ::close(out);
    return 0;
  }
  constexpr size_t kPiece = 256 * 1024;
  const std::string chunk(kPiece, 'x');
  std::string buf(kPiece, '\0');
  size_t got = 0;
  double seconds = 0;
  const auto start = std::chrono::steady_clock::now();
  try {
    // The jthread joins at the end of the try block, so `out` is not closed while the writer still
    // uses it.
    std::jthread writer([&] {
      for (size_t sent = 0; sent < bytes;) {
        // The last piece is cut to what remains: if each send goes out whole, 600 KiB leaves as
        // 256, 256 and 88 KiB.
        ssize_t n = ::send(out, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // A writer that stopped short ends the reader's wait.
      ::shutdown(out, SHUT_WR);
    });
    while (got < bytes) {
      ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (const std::system_error&) {
    // No writer could be started, so `seconds` is still 0 and the result is 0 for any size.
    got = 0;
  }
  ::close(out);
  ::close(in);
  return got == bytes ? seconds : 0;
}

}  // namespace vivodareze::bench
