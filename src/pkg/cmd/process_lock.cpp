#include "pkg/cmd/process_lock.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/cmd/cli/util.h"

namespace vivodareze::cmd {

namespace {

std::mutex g_mu;
int g_fd = -1;
std::string g_name;

Error SysErr(const char* call, int code) { return MakeError<SyscallError>(call, MakeError<SystemError>(code)); }

// Whether the open file is still the one the name refers to: a holder that
// released the lock removes the file, and an opener that raced with it holds
// a file no one else will ever see.
bool SameFile(int fd, const std::string& name) {
  struct stat by_fd {}, by_name {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(name.c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

Error TryLockProcessIDFile(const std::string& file_name) {
  if (file_name.empty()) return Error();
  if (file_name.find('\0') != std::string::npos) {
    return Wrapf(SysErr("open", EINVAL), "can not get address of the file: {}", file_name);
  }
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) return Wrapf(New("lock already held"), "can not lock the file: {}", file_name);

  // A few attempts in case the file is removed by its holder between our open
  // and our lock.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Never O_TRUNC: the content belongs to whoever holds the lock.
    int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Wrapf(SysErr("open", errno), "can not open the file: {}", file_name);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        auto content = cli::ReadFile(file_name);
        if (!content) return Wrapf(content.error(), "can not open the file: {}", file_name);
        return Wrapf(MakeError<SystemError>(e), "process is running with the PID: {}", *content);
      }
      return Wrapf(SysErr("flock", e), "can not lock the file: {}", file_name);
    }
    if (!SameFile(fd, file_name)) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      int e = errno;
      ::close(fd);
      return Wrapf(SysErr("write", e), "can not write to the file: {}", file_name);
    }
    g_fd = fd;
    g_name = file_name;
    return Error();
  }
  return Wrapf(New("the file keeps being replaced"), "can not lock the file: {}", file_name);
}

ProcessIDFileRelease ReleaseProcessIDFile() {
  std::lock_guard lock(g_mu);
  ProcessIDFileRelease out;
  if (g_fd < 0) return out;
  out.held = true;
  // Remove while the lock is held, so that no other process can take the
  // lock on this file and then lose it to our removal.
  if (::unlink(g_name.c_str()) != 0 && errno != ENOENT) out.remove_error = SysErr("remove", errno);
  if (::close(g_fd) != 0) out.close_error = SysErr("close", errno);
  g_fd = -1;
  g_name.clear();
  return out;
}

bool HoldsProcessIDFile() {
  std::lock_guard lock(g_mu);
  return g_fd >= 0;
}

}  // namespace vivodareze::cmd
