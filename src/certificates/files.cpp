/*
 * Moves whole files through POSIX calls and turns a failing call into an error with the operation,
 * the path and the system's reason. Interrupted reads and writes are repeated. Descriptors are
 * opened close-on-exec, so a program started meanwhile does not inherit them.
 */
#include "certificates/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vivodareze::certificates {
namespace {

Error PathError(std::string_view op, const std::string& path, int code) {
  return Errorf("{} {}: {}", op, path, std::strerror(code));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved first.
      int code = errno;
      ::close(fd);
      return Failure(PathError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteSecretFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure(PathError("open", path, errno));
  // An existing file keeps its mode on open: narrow it before the secret
  // goes in, and only then drop the old content.
  if (::fchmod(fd, 0600) != 0) {
    int code = errno;
    ::close(fd);
    return Failure(PathError("chmod", path, code));
  }
  if (::ftruncate(fd, 0) != 0) {
    int code = errno;
    ::close(fd);
    return Failure(PathError("truncate", path, code));
  }
  // write may take fewer bytes than offered, so each pass goes on from `done`. Empty content skips
  // the loop and leaves an empty file.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Failure(PathError("write", path, code));
    }
    done += static_cast<size_t>(n);
  }
  // Some systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return Failure(PathError("close", path, errno));
  return Ok();
}

}  // namespace vivodareze::certificates
