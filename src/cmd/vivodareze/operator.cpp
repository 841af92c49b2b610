/*
 * Implements the output, waiting and exit that operator commands share, and registers their groups
 * under the root. The groups share one Operator, which refers to the process logging without
 * owning it, so the logging must outlive the commands.
 */
#include "cmd/vivodareze/operator.h"

#include <cstdlib>

#include "cmd/vivodareze/commands.h"
#include "pkg/trigger/wait.h"

namespace vivodareze::cmd::vivodareze {

void Operator::Println(std::string_view line) const {
  std::string text(line);
  text += '\n';
  console_.out(text);
}

void Operator::Exit(int status) const {
  // Should the given function return, std::exit still ends the process, as noreturn demands.
  if (exit_) exit_(status);
  std::exit(status);
}

bool Operator::Wait(const Context& ctx, Duration d) const {
  return trigger::WaitWithContext(WithClock(ctx, clock()), d) != trigger::Action::ContextDone;
}

// signals_ is declared before ctx_, so it exists when its context is read.
SignalScope::SignalScope() : signals_(utils::CreateSignalContext()), ctx_(signals_->ctx()) {}

void AddOperatorCommands(cmd::cli::Command& root, const cmd::cli::ProcessLogging& logging, const spinner::Output& console,
                         std::function<void(int)> exit) {
  auto op = std::make_shared<const Operator>(logging, console, std::move(exit));
  AddGetCommand(root, op);
  AddSynchronizationCommands(root, op);
  AddBarrierCommands(root, op);
  AddResetCommands(root, op);
  AddSetCommands(root, op);
  AddCertificateCommands(root, op);
  AddCheckCommands(root, op);
}

void AddOperatorCommands(Program& p) { AddOperatorCommands(*p.root, p.logging, spinner::StdoutOutput()); }

}  // namespace vivodareze::cmd::vivodareze
