/*
 * Runs two kinds of echo server over loopback sockets, on threads of their own. One accepts a
 * single connection and alternates blocking receives and sends of a fixed size. The other has an
 * acceptor thread that deals connections out to epoll loops, which then read, answer and close
 * them. Both destructors wake the threads, join them, and only then close the listener the threads
 * use.
 */
#include "bench/echo_servers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bench/loopback.h"

namespace vivodareze::bench {

EchoPeer::EchoPeer(size_t size) {
  LoopbackListener l = ListenLoopback(1);
  listener_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this, size] {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf(size, '\0');
    while (RecvAll(fd, buf.data(), size) && SendAll(fd, buf.data(), size)) {
    }
    ::close(fd);
  });
}

EchoPeer::~EchoPeer() {
  // A peer nobody connected to is woken by the listener's shutdown.
  ::shutdown(listener_, SHUT_RDWR);
  // An accepted connection is not ended by the listener's shutdown, so this join waits until the
  // client has closed.
  thread_.join();
  ::close(listener_);
}

EpollEchoServer::EpollEchoServer(size_t n) : loops_(n) {
  LoopbackListener l = ListenLoopback(256);
  listener_ = l.fd;
  port_ = l.port;
  stop_ = ::eventfd(0, EFD_NONBLOCK);
  for (auto& loop : loops_) {
    loop.epoll = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, stop_, &ev);
    loop.thread = std::thread([epoll = loop.epoll, stop = stop_] { Run(epoll, stop); });
  }
  acceptor_ = std::thread([this] {
    // With 3 loops, connections 0, 1, 2 and 3 go to loops 0, 1, 2 and 0.
    for (size_t next = 0;; ++next) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(loops_[next % loops_.size()].epoll, EPOLL_CTL_ADD, fd, &ev);
    }
  });
}

EpollEchoServer::~EpollEchoServer() {
  // Run leaves the eventfd unread, so it stays readable and this one write stops every loop.
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (auto& loop : loops_) loop.thread.join();
  for (auto& loop : loops_) ::close(loop.epoll);
  ::close(listener_);
  ::close(stop_);
}

void EpollEchoServer::Run(int epoll, int stop) {
  std::vector<char> buf(256 << 10);
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stop) return;
      // The sockets are blocking so that SendAll can wait for room; MSG_DONTWAIT keeps a readiness
      // that has passed from stalling the loop's other connections.
      ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(r))) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }
}

}  // namespace vivodareze::bench
