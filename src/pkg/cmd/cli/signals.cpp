#include "pkg/cmd/cli/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vivodareze::cmd::cli {

// Where a signal is handled decides when it is handled. A handler that runs
// on whichever thread the kernel picks runs late when that thread is busy in
// a call the runtime does not consider blocking (ThreadSanitizer defers
// handlers until the thread reaches one of its interceptors: seconds, or
// never). So the signals are blocked in the thread that starts listening
// (and in every thread it starts afterwards, which inherit the mask) and the
// task takes them synchronously from a signalfd. A thread that was started
// before and still accepts them gets the handler below, which hands the
// signal to the same task through a pipe.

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

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Error Syscall(const char* call, int code) { return MakeError<SyscallError>(call, MakeError<SystemError>(code)); }

}  // namespace

struct SignalHandler::State {
  int read_fd = -1;
  int write_fd = -1;
  int signal_fd = -1;
  // The mask of the thread that started listening, restored when it stops.
  sigset_t old_mask;
  pthread_t starter;
  std::jthread task;
};

SignalHandler::SignalHandler() = default;

SignalHandler::~SignalHandler() {
  if (!state_) return;
  char b = kStopByte;
  [[maybe_unused]] ssize_t n = ::write(state_->write_fd, &b, 1);
  if (state_->task.joinable()) state_->task.join();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  if (pthread_equal(state_->starter, pthread_self())) ::pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
  g_wake_fd.store(-1);
  ::close(state_->read_fd);
  ::close(state_->write_fd);
  ::close(state_->signal_fd);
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
  auto fail = [](Error err) -> Result<void> {
    std::lock_guard lock(g_active_mu);
    g_active = false;
    return Failure(std::move(err));
  };
  auto state = std::make_unique<State>();
  sigset_t handled = HandledSignals();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Syscall("pipe2", errno));
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  state->signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (state->signal_fd < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Syscall("signalfd", e));
  }
  state->starter = pthread_self();
  ::pthread_sigmask(SIG_BLOCK, &handled, &state->old_mask);
  g_pending_signal.store(0);
  g_wake_fd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int read_fd = fds[0], signal_fd = state->signal_fd;
  state_ = std::move(state);
  state_->task = std::jthread([this, read_fd, signal_fd] {
    int count = 0;
    auto handle = [&](int signo) {
      ++count;
      std::printf("Received signal: %s\n", SignalName(signo));
      std::fflush(stdout);
      if (count == 1) {
        if (CancelFn) CancelFn();
      } else {
        if (OnTerminationFunc) OnTerminationFunc();
        if (CancelFn) CancelFn();
      }
    };
    while (true) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) {
        // Signals that arrived while the first one still waited are
        // dropped, as with the handler's single slot.
        signalfd_siginfo info;
        int first = 0;
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (first == 0) first = static_cast<int>(info.ssi_signo);
        }
        if (first != 0) handle(first);
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char b;
        ssize_t n = ::read(read_fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == kStopByte) return;
        if (int signo = g_pending_signal.exchange(0); signo != 0) handle(signo);
      }
    }
  });
  return Ok();
}

}  // namespace vivodareze::cmd::cli
