// The common base of the run commands: the flag `pid-file`, the start line,
// the process-ID lock file, the signal handler that owns the run's
// cancellation, and the release of the lock when the run ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cmd/cli/command.h"
#include "pkg/cmd/cli/process_logging.h"
#include "pkg/cmd/cli/signals.h"
#include "platform/runtime/context.h"

namespace vivodareze::cmd {

// A run's context and the function that ends the run (for the run commands
// that hold a lock, it also releases the lock file).
struct RunContext {
  Context ctx;
  std::function<void()> cancel;
};

// Sentinel of ReadPIDFile for a file whose content is no process ID.
extern const Error ErrInvalidPIDFile;

class BaseCommand {
 public:
  // `logging` is filled by the root pre-run before any run starts; it is read
  // only when the command runs.
  BaseCommand(std::string project_name, const cli::ProcessLogging& logging);
  virtual ~BaseCommand();

  // Wraps the command's run so that the lock file is released when it
  // returns, and registers `pid-file`. Call after the command's run is set.
  void BindCommand(cli::Command& cmd);

  // Refuses positional arguments, takes the lock file and installs the
  // signal handler. Every failure is a fatal line (status 1).
  RunContext PreRun(const std::vector<std::string>& args);
  // "Starting <project> <instance> version <version>, build <build>".
  void LogProgramInfo(const std::string& instance_name);
  // A new cancellable context watched by a started signal handler: the first
  // signal cancels it, the second releases the lock and ends the process.
  RunContext WithInterruptionSignalCtx();
  // The process ID the lock file holds; ErrInvalidPIDFile for other content.
  Result<int> ReadPIDFile() const;
  // Takes the lock file and warns about a stale one.
  Error TryLockProcessIDFile();
  // Releases the lock file, once per process; info lines on failure.
  void RemoveLockFile();
  // Releases the lock file and ends the process with status 1.
  [[noreturn]] void TerminateProgram();

  const log::Logger& Log() const { return logging_.cli; }
  const cli::ProcessLogging& Logging() const { return logging_; }
  const std::string& ProjectName() const { return project_name_; }
  const std::string& PidFile() const { return pid_file_; }

 private:
  std::string project_name_;
  const cli::ProcessLogging& logging_;
  std::string pid_file_;
  std::unique_ptr<cli::SignalHandler> signal_handler_;
};

}  // namespace vivodareze::cmd
