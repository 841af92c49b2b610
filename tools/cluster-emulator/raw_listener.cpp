#include "cluster-emulator/raw_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/strings/fold.h"

namespace vivodareze::emulator {
namespace {

constexpr size_t kMaxRequestBytes = 4 << 20;
constexpr int kReadWaitMs = 2000;

}  // namespace

Result<std::unique_ptr<RawListener>> RawListener::Listen(const std::string& host, uint16_t port, CloseMode mode) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure(Errorf("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Failure(Errorf("not an IPv4 address: {}", host));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    Error err = Errorf("listen on {}:{}: {}", host, port, std::strerror(errno));
    ::close(fd);
    return Failure(err);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(fd);
    return Failure(Errorf("pipe: {}", std::strerror(errno)));
  }
  std::unique_ptr<RawListener> l(new RawListener(fd, pipe_fds[0], pipe_fds[1], mode));
  l->thread_ = std::thread([p = l.get()] { p->Loop(); });
  return l;
}

RawListener::RawListener(int fd, int wake_read, int wake_write, CloseMode mode)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), mode_(mode) {}

RawListener::~RawListener() {
  char c = 0;
  (void)!::write(wake_write_, &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void RawListener::Loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (mode_ == CloseMode::kAfterRead) ReadOneRequest(conn);
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
  }
}

// Reads the header and, by its Content-Length, the body; bounded in size
// and time so a silent client cannot hold the listener.
void RawListener::ReadOneRequest(int conn) {
  std::string data;
  size_t want = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
  char buf[16384];
  while (data.size() < kMaxRequestBytes) {
    if (want != std::string::npos && data.size() >= want) return;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return;
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (want == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      const std::string lower = strings::ToLower(std::string_view(data).substr(0, end));
      size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      want = end + 4 + std::min(length, kMaxRequestBytes);
    }
  }
}

}  // namespace vivodareze::emulator
