// Each area of the program adds its commands to the tree here; program.cpp
// calls these in order when it builds the tree.
#pragma once

#include "cmd/vivodareze/program.h"

namespace vivodareze::cmd::vivodareze {

// `run` with `standalone` (and the other run commands as they come).
void AddRunCommands(Program& program);
// The operator commands: `get`, `configure`, `stop`, `abort`, `barrier`,
// `reset`, `set`, `create` and `check`.
void AddOperatorCommands(Program& program);
// `docs` with its flags `directory` and `format` on the root.
void AddDocsCommand(Program& program);

}  // namespace vivodareze::cmd::vivodareze
