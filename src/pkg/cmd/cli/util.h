// Helpers of the command line: the error that carries an exit status, the
// exit rule, and reading files named by flags.
#pragma once

#include <string>

#include "platform/log/logger.h"
#include "platform/runtime/error.h"

namespace vivodareze::cmd::cli {

// An error that carries the exit status a command wants.
class ErrorExitStatus : public ErrorNode {
 public:
  ErrorExitStatus(int code, std::string message) : code_(code), message_(std::move(message)) {}
  // The message, or "error status code <code>" when it is empty.
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

Error NewErrorExitStatus(int code, std::string message = "");

// The exit rule: 0 for no error; the code of an ErrorExitStatus that is the
// innermost cause when that code is above 0; 1 otherwise.
int ExitStatusOf(const Error& err);

// The whole content of the file, unchanged. An empty file name is the fatal
// line "Missing filename for option --<flag>"; an unreadable file the fatal
// line "Failed to read <file>" with the error. Both end the process (status 1).
std::string MustReadFile(const log::Logger& logger, const std::string& file_name, const std::string& flag_name);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& file_name);

}  // namespace vivodareze::cmd::cli
