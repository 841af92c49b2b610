// The local `version` command and the `version` flag.
#pragma once

#include <memory>

#include "pkg/cmd/cli/command.h"

namespace vivodareze::cmd {

// The version line: "Version <version>, build <build>".
std::string VersionLine();

// Writes the version line on standard output and ends the process with
// status 0.
[[noreturn]] void RunShowVersion();

// The command "version" ("Show version").
std::unique_ptr<cli::Command> NewVersionCommand();

}  // namespace vivodareze::cmd
