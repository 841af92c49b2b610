// The program `vivodareze`: the root command `cmdMain` with its persistent
// flags and pre-run, the command tree, and the exit rule.
//
// A part of the program adds its commands in one place: a function
// `void Add<Area>Commands(Program&)` declared in commands.h, defined in the
// area's own file here, and called from BuildCommandTree in program.cpp. A
// command reads the process's logging through `program.logging` only when it
// runs (the root pre-run fills it). The framework adds `help` and
// `completion` itself; the completion scripts follow the tree as it stands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/cmd/cli/command.h"
#include "pkg/cmd/cli/process_logging.h"
#include "pkg/logging/logging.h"

namespace vivodareze::cmd::vivodareze {

inline constexpr const char* kProjectName = "vivodareze";

struct Program {
  // Values of the root's flags, written by the parser and the pre-run.
  std::vector<std::string> log_levels;
  logging::LoggerOutputOptions log_output;
  bool show_version = false;
  // cliLog and logService, filled by the root pre-run.
  cli::ProcessLogging logging;
  // cmdMain.
  std::unique_ptr<cli::Command> root;
};

// The root command with its flags, pre-run and the whole command tree.
std::unique_ptr<Program> NewProgram();

// The run of the root and of every group command: logs the program line
// through a fresh root logger and prints the command's usage.
Result<void> ShowUsage(const Program& program, cli::Command& cmd);

// Runs the command line (arguments after the program name) and applies the
// exit rule: 0, the code of an ErrorExitStatus, or 1.
int Main(Program& program, const std::vector<std::string>& args);

}  // namespace vivodareze::cmd::vivodareze
