// Loopback TCP echo servers, the references of request round trips: what a
// server that only moves bytes back costs, measured beside the server under
// test. Both listen on 127.0.0.1 at a port the system chose and stop their
// threads when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vivodareze::bench {

// One connection, served by one blocking thread that answers every `size`
// bytes it receives with the same bytes; ends when the client closes.
class EchoPeer {
 public:
  explicit EchoPeer(size_t size);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// An echo server built like an event-driven server: `loops` threads, each
// with its own epoll set, the connections handed to them in turn at accept;
// every readable connection is read once and what arrived is sent back at
// once.
class EpollEchoServer {
 public:
  explicit EpollEchoServer(size_t loops);
  ~EpollEchoServer();
  EpollEchoServer(const EpollEchoServer&) = delete;
  EpollEchoServer& operator=(const EpollEchoServer&) = delete;

  uint16_t port() const { return port_; }
  size_t loops() const { return loops_.size(); }

 private:
  struct Loop {
    int epoll = -1;
    std::thread thread;
  };
  static void Run(int epoll, int stop);

  std::vector<Loop> loops_;
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace vivodareze::bench
