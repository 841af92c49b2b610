// The command `help [command]`: the help of any command of the tree, as
// "<command> --help" prints it.
#pragma once

#include <memory>

#include "pkg/cmd/cli/command.h"

namespace vivodareze::cmd::cli {

// "help": with no arguments the root's help; "help run standalone" the help
// of `run standalone`; a word that names no command is an error that
// suggests the closest one.
std::unique_ptr<Command> NewHelpCommand();

}  // namespace vivodareze::cmd::cli
