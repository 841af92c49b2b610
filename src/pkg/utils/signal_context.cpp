#include "pkg/utils/signal_context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/strings/fold.h"

namespace vivodareze::utils {
namespace {

// The signal handler writes the signal's number to the pipe of every watching
// context; each context's own thread reads its pipe. Only async-signal-safe
// calls happen in the handler.
constexpr size_t kMaxWatchers = 32;
// Each slot holds a pipe's write end plus one; zero marks a free slot.
std::atomic<int> g_watcher_fds[kMaxWatchers] = {};

void OnSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  for (auto& slot : g_watcher_fds) {
    int fd = slot.load(std::memory_order_acquire) - 1;
    if (fd >= 0) (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

// Installs the handler for a signal while at least one context watches it.
class HandlerTable {
 public:
  static HandlerTable& Get() {
    static HandlerTable* t = new HandlerTable();  // used until the process ends
    return *t;
  }

  Error Watch(int write_fd, const std::vector<int>& signals, size_t& slot_out) {
    std::lock_guard lock(mu_);
    size_t slot = kMaxWatchers;
    for (size_t i = 0; i < kMaxWatchers; ++i) {
      if (g_watcher_fds[i].load() == 0) {
        slot = i;
        break;
      }
    }
    if (slot == kMaxWatchers) return New("too many signal contexts");
    g_watcher_fds[slot].store(write_fd + 1, std::memory_order_release);
    slot_out = slot;
    for (int sig : signals) {
      if (sig <= 0 || sig >= NSIG) continue;
      if (count_[sig]++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, &saved_[sig]);
      }
    }
    return {};
  }

  void Unwatch(size_t slot, const std::vector<int>& signals) {
    std::lock_guard lock(mu_);
    for (int sig : signals) {
      if (sig <= 0 || sig >= NSIG) continue;
      if (--count_[sig] == 0) ::sigaction(sig, &saved_[sig], nullptr);
    }
    g_watcher_fds[slot].store(0, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::array<int, NSIG> count_{};
  std::array<struct sigaction, NSIG> saved_{};
};

// "<cause> caused by signal N (name)"; its cause is the context's own error,
// so Is(err, ErrCanceled) holds.
class SignalError : public ErrorNode {
 public:
  SignalError(Error cause, int sig) : cause_(std::move(cause)), sig_(sig) {}
  std::string Text() const override {
    return fmt::format("{} caused by signal {} ({})", cause_.Text(), sig_, SignalName(sig_));
  }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
  int sig_;
};

class SignalCtx : public SignalContext {
 public:
  SignalCtx(std::vector<int> signals, CancelContext cc) : signals_(std::move(signals)), cc_(std::move(cc)) {}

  Error Start() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return MakeError<SyscallError>("pipe2", MakeError<SystemError>(errno));
    // The handler must never block on a full pipe.
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    if (Error err = HandlerTable::Get().Watch(fds_[1], signals_, slot_)) return err;
    watching_ = true;
    thread_ = std::jthread([this] { Loop(); });
    return {};
  }

  ~SignalCtx() override {
    if (watching_) HandlerTable::Get().Unwatch(slot_, signals_);
    if (thread_.joinable()) {
      unsigned char stop = 0;
      while (::write(fds_[1], &stop, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    cc_.cancel();
  }

  const Context& ctx() const override { return cc_.ctx; }

  Error Err() const override {
    int sig = signal_.load(std::memory_order_acquire);
    if (sig == 0) return cc_.ctx.Err();
    Error err = cc_.ctx.Err();
    if (err) return err;  // already the signal's error, made when it ended the context
    return Errorf("caused by signal {} ({})", sig, SignalName(sig));
  }

  std::optional<int> signal() const override {
    int sig = signal_.load(std::memory_order_acquire);
    if (sig == 0) return std::nullopt;
    return sig;
  }

 private:
  void Loop() {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(fds_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      int sig = byte;
      if (std::find(signals_.begin(), signals_.end(), sig) == signals_.end()) continue;
      int expected = 0;
      // The signal is recorded before the context ends, so whoever sees the
      // end also sees the signal.
      if (signal_.compare_exchange_strong(expected, sig, std::memory_order_acq_rel)) {
        cc_.cancel.WithCause(MakeError<SignalError>(ErrCanceled, sig));
      }
    }
  }

  std::vector<int> signals_;
  CancelContext cc_;
  int fds_[2] = {-1, -1};
  size_t slot_ = 0;
  bool watching_ = false;
  std::atomic<int> signal_{0};
  std::jthread thread_;
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      break;
  }
  const char* s = ::strsignal(sig);
  return strings::ToLower(s ? s : fmt::format("signal {}", sig));
}

std::unique_ptr<SignalContext> CreateSignalContext(std::vector<int> signals) {
  if (signals.empty()) signals = {SIGINT, SIGTERM};
  auto sc = std::make_unique<SignalCtx>(std::move(signals), WithCancel(Context::Background()));
  if (Error err = sc->Start()) {
    // Without a watcher the context simply never ends by a signal; say so once.
    std::string line = "Failed to watch signals: " + err.Text() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
  }
  return sc;
}

}  // namespace vivodareze::utils
