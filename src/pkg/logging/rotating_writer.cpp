/*
 * Appends log records to a file whose descriptor can be swapped while other threads write. The
 * constructor opens nothing, so Reopen must succeed once before Write has a target. Reopen may
 * also redirect standard error; a failure there is reported on a saved copy of the original and
 * does not fail the reopen.
 */
#include "pkg/logging/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace vivodareze::logging {
namespace {

// The standard error the process started with, kept before the first
// redirection so a failed redirection can still be reported there.
int OriginalStderr() {
  // Duplicated once, at the first call, to the lowest free descriptor from 3 up.
  static const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return fd;
}

void ReportRedirectFailure(const Error& err) {
  time_t now = ::time(nullptr);
  struct tm tm_local {};
  localtime_r(&now, &tm_local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm_local);
  std::string line = fmt::format("{}Failed to redirect stderr to file: {}\n", stamp, err.Text());
  int fd = OriginalStderr();
  if (fd >= 0) log::FdWriter(fd).Write(line);
}

// The original must be saved before dup2 replaces descriptor 2.
Error RedirectStderr(int fd) {
  (void)OriginalStderr();
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int code = errno != 0 ? errno : EINVAL;  // a failure without a code counts as an invalid argument
    return MakeError<SyscallError>("dup2", MakeError<SystemError>(code));
  }
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, bool stdErrEnabled)
    : path_(std::move(path)), stdErrEnabled_(stdErrEnabled) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RotatingWriter::Reopen() {
  std::unique_lock lock(mutex_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Failure(WithMessage(MakeError<SystemError>(errno), "open " + path_));
  }
  int old = fd_;
  fd_ = fd;
  if (old >= 0) ::close(old);
  // Repeated at each reopen, since descriptor 2 would otherwise stay on the previous file.
  if (!stdErrEnabled_) {
    if (Error err = RedirectStderr(fd_)) ReportRedirectFailure(err);
  }
  return {};
}

void RotatingWriter::Write(std::string_view record) {
  // Holding the shared lock through the write keeps Reopen from closing the descriptor in use.
  std::shared_lock lock(mutex_);
  if (fd_ < 0) return;
  log::FdWriter(fd_).Write(record);
}

bool RotatingWriter::IsOpen() const {
  std::shared_lock lock(mutex_);
  return fd_ >= 0;
}

}  // namespace vivodareze::logging
