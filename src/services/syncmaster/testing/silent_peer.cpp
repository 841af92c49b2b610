/*
 * The kernel completes TCP handshakes for a listening socket by itself, so callers connect without
 * any accept call and then wait for an answer. Start opens the listener on loopback, and
 * Connections later moves queued connections into a list that keeps them open until the destructor
 * closes them.
 */
#include "services/syncmaster/testing/silent_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vivodareze::services::syncmaster::testing {

Result<std::unique_ptr<SilentPeer>> SilentPeer::Start() {
  std::unique_ptr<SilentPeer> p(new SilentPeer());
  // Non-blocking, so that accept4 in Connections fails once the queue is empty instead of hanging
  // the test.
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p->listener_ < 0) return Failure(New(std::string("socket: ") + std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (::bind(p->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(p->listener_, 1024) != 0 ||
      ::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failure(New(std::string("listen: ") + std::strerror(errno)));
  }
  p->port_ = ntohs(addr.sin_port);
  return p;
}

SilentPeer::~SilentPeer() {
  for (int fd : connections_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string SilentPeer::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t SilentPeer::Connections() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    connections_.push_back(fd);
  }
  return connections_.size();
}

}  // namespace vivodareze::services::syncmaster::testing
