#include "cmd/vivodareze/commands.h"

namespace vivodareze::program {

void AddRunCommands(Program& p) {
  cli::Command& run = p.root->AddCommand("run", "Synchronize SorvelDB clusters");
  (void)run;
}

}  // namespace vivodareze::program
