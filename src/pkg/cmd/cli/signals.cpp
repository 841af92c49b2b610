#include "pkg/cmd/cli/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vivodareze::cli {

namespace {

// The async-signal-safe part: the handler only stores the signal when no
// other one waits and wakes the task through a pipe.
std::atomic<int> g_pending_signal{0};
std::atomic<int> g_wake_fd{-1};
std::mutex g_active_mu;
bool g_active = false;

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

void OnSignal(int signo) {
  int saved_errno = errno;
  int expected = 0;
  if (g_pending_signal.compare_exchange_strong(expected, signo)) {
    int fd = g_wake_fd.load();
    if (fd >= 0) {
      char b = kSignalByte;
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
  }
  errno = saved_errno;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

struct SignalHandler::State {
  int read_fd = -1;
  int write_fd = -1;
  std::jthread task;
};

SignalHandler::SignalHandler() = default;

SignalHandler::~SignalHandler() {
  if (!state_) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  char b = kStopByte;
  [[maybe_unused]] ssize_t n = ::write(state_->write_fd, &b, 1);
  if (state_->task.joinable()) state_->task.join();
  g_wake_fd.store(-1);
  ::close(state_->read_fd);
  ::close(state_->write_fd);
  g_pending_signal.store(0);
  std::lock_guard lock(g_active_mu);
  g_active = false;
}

Result<void> SignalHandler::Start() {
  {
    std::lock_guard lock(g_active_mu);
    if (g_active) return Failure(New("a signal handler is already listening"));
    g_active = true;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    std::lock_guard lock(g_active_mu);
    g_active = false;
    return Failure(MakeError<SyscallError>("pipe2", MakeError<SystemError>(e)));
  }
  state_ = std::make_unique<State>();
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  g_pending_signal.store(0);
  g_wake_fd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int read_fd = fds[0];
  state_->task = std::jthread([this, read_fd] {
    int count = 0;
    while (true) {
      char b;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopByte) return;
      int signo = g_pending_signal.exchange(0);
      if (signo == 0) continue;
      ++count;
      std::printf("Received signal: %s\n", SignalName(signo));
      std::fflush(stdout);
      if (count == 1) {
        if (CancelFn) CancelFn();
      } else {
        if (OnTerminationFunc) OnTerminationFunc();
        if (CancelFn) CancelFn();
      }
    }
  });
  return Ok();
}

}  // namespace vivodareze::cli
