// What every operator command shares: the command line's logger, the console
// it prints its results and progress on (with the clock its waits and
// relative times use), and contexts that an interrupt cancels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/cmd/cli/command.h"
#include "pkg/cmd/cli/process_logging.h"
#include "pkg/spinner/display.h"
#include "pkg/utils/signal_context.h"
#include "platform/runtime/context.h"

namespace vivodareze::cmd::vivodareze {

class Operator {
 public:
  // exit ends the process (std::exit when empty).
  Operator(const cmd::cli::ProcessLogging& logging, spinner::Output console, std::function<void(int)> exit = {})
      : logging_(logging), console_(std::move(console)), exit_(std::move(exit)) {}

  // cliLog, read when the command runs (the root pre-run fills it).
  const log::Logger& log() const { return logging_.cli; }
  const spinner::Output& console() const { return console_; }
  Clock& clock() const { return *console_.clock; }
  Time Now() const { return console_.clock->Now(); }
  // Writes the text as it is.
  void Print(std::string_view text) const { console_.out(text); }
  // Writes the text and a line feed.
  void Println(std::string_view line) const;
  // A root context for remote calls. Calls time out on the real clock; the
  // commands' own waits (polls, retry pauses, how long a state lasted) use
  // the console's clock, through Wait and clock().
  Context Background() const { return Context::Background(); }
  // Waits for the duration on the console's clock, or until ctx ends: false
  // when ctx ended.
  bool Wait(const Context& ctx, Duration d) const;
  // Ends the process with the status, for a failure already logged.
  [[noreturn]] void Exit(int status) const;

 private:
  const cmd::cli::ProcessLogging& logging_;
  spinner::Output console_;
  std::function<void(int)> exit_;
};

// A context that the first interrupt or terminate signal cancels; the
// signals are watched while the scope lives.
class SignalScope {
 public:
  SignalScope();
  const Context& ctx() const { return ctx_; }

 private:
  std::unique_ptr<utils::SignalContext> signals_;
  Context ctx_;
};

// The operator commands (get, configure, stop, abort, barrier, reset, set,
// create, check) under the root, printing on the console.
// `exit` ends the process where a command fails after logging an error
// (std::exit when empty).
void AddOperatorCommands(cmd::cli::Command& root, const cmd::cli::ProcessLogging& logging, const spinner::Output& console,
                         std::function<void(int)> exit = {});

// Each area's commands; AddOperatorCommands calls them in this order.
void AddGetCommand(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddSynchronizationCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddBarrierCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddResetCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddSetCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddCertificateCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);
void AddCheckCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op);

}  // namespace vivodareze::cmd::vivodareze
