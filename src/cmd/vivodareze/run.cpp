#include "cmd/vivodareze/commands.h"
#include "pkg/cmd/master.h"
#include "pkg/cmd/standalone.h"
#include "pkg/cmd/worker.h"

namespace vivodareze::cmd::vivodareze {

void AddRunCommands(Program& p) {
  cli::Command& run = p.root->AddCommand("run", "Synchronize SorvelDB clusters");
  run.AddCommand(cmd::NewRunMasterCommand(kProjectName, p.logging));
  run.AddCommand(cmd::NewRunWorkerCommand(kProjectName, p.logging));
  run.AddCommand(cmd::NewRunStandaloneCommand(kProjectName, p.logging));
}

}  // namespace vivodareze::cmd::vivodareze
