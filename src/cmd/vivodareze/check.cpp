/*
 * Builds the `check` command and puts its sync and compatibility subcommands under it, sharing one
 * operator.
 */
#include "cmd/vivodareze/check.h"

namespace vivodareze::cmd::vivodareze {

void AddCheckCommands(cli::Command& root, const std::shared_ptr<const Operator>& op) {
  cli::Command& check = root.AddCommand("check", "Check cluster status");
  AddCheckSyncCommand(check, op);
  AddCheckCompatibilityCommand(check, op);
}

}  // namespace vivodareze::cmd::vivodareze
