#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vivodareze::testing {

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VIVODAREZE_", 11) != 0 && std::strncmp(*e, "PPROF_", 6) != 0) env_s.emplace_back(*e);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn, to ask the kernel to kill the
  // child when the test dies: a test that crashes (a sanitizer abort) never
  // runs the destructor below and would leave its emulators and servers
  // running. The signal follows the thread that forked, so children are made
  // on the test's own thread. Between fork and exec only calls that are safe
  // in a child of a threaded process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

void Child::Signal(int signo) { ::kill(pid_, signo); }

bool Child::WaitForOutput(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !Pump(100)) return out_.find(text) != std::string::npos;
  }
  return true;
}

std::optional<int> Child::Wait() {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (Pump(50)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
  int st;
  while (!status_) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Child::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
  if (open_count == 0) return false;
  if (!out_open_) fds[0].fd = -1;
  if (!err_open_) fds[1].fd = -1;
  if (::poll(fds, 2, timeout_ms) <= 0) return true;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      (i == 0 ? out_open_ : err_open_) = false;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

}  // namespace vivodareze::testing
