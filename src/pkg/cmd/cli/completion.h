// Shell completion: `completion bash|zsh|fish` prints a script that completes
// the commands and flags of the tree. The scripts are generated from the tree
// as it stands, so they hold no logic of their own beyond walking the words
// typed so far.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/cmd/cli/command.h"

namespace vivodareze::cmd::cli {

// The group "completion" with the commands "bash", "zsh" and "fish"; their
// help tells how to load the script of `program`.
std::unique_ptr<Command> NewCompletionCommand(std::string_view program);

// The scripts for the tree under `root` (the program's name is the root's).
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

}  // namespace vivodareze::cmd::cli
