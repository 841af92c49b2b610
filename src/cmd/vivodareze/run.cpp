#include "cmd/vivodareze/commands.h"
#include "pkg/cmd/standalone.h"

namespace vivodareze::cmd::vivodareze {

void AddRunCommands(Program& p) {
  cli::Command& run = p.root->AddCommand("run", "Synchronize SorvelDB clusters");
  run.AddCommand(cmd::NewRunStandaloneCommand(kProjectName, p.logging));
}

}  // namespace vivodareze::cmd::vivodareze
