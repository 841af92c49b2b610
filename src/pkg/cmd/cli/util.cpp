/*
 * Turns errors into process exit codes and reads whole files through POSIX calls. ReadFile returns
 * its failure to the caller, while MustReadFile builds on it and ends the process instead.
 */
#include "pkg/cmd/cli/util.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vivodareze::cmd::cli {

std::string ErrorExitStatus::Text() const {
  if (!message_.empty()) return message_;
  return "error status code " + std::to_string(code_);
}

Error NewErrorExitStatus(int code, std::string message) {
  return MakeError<ErrorExitStatus>(code, std::move(message));
}

int ExitStatusOf(const Error& err) {
  if (!err) return 0;
  Error cause = Cause(err);
  // A code of 0 or below falls through to 1, so a non-null error never yields status 0.
  if (auto* status = dynamic_cast<const ErrorExitStatus*>(cause.node()); status != nullptr && status->code() > 0) {
    return status->code();
  }
  return 1;
}

Result<std::string> ReadFile(const std::string& file_name) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failure(MakeError<SyscallError>("open " + file_name, MakeError<SystemError>(errno)));
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Failure(MakeError<SyscallError>("read " + file_name, MakeError<SystemError>(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string MustReadFile(const log::Logger& logger, const std::string& file_name, const std::string& flag_name) {
  if (file_name.empty()) {
    logger.Fatal().Msgf("Missing filename for option --{}", flag_name);
  }
  auto content = ReadFile(file_name);
  if (!content) {
    logger.Fatal().Err(content.error()).Msgf("Failed to read {}", file_name);
  }
  // Reached only with a value, since the fatal line above ends the process.
  return *content;
}

}  // namespace vivodareze::cmd::cli
