/*
 * Walks the command tree one word at a time from the root and prints the help text of the command
 * it ends on.
 */
#include "pkg/cmd/cli/help.h"

#include <cstdio>

namespace vivodareze::cmd::cli {

std::unique_ptr<Command> NewHelpCommand() {
  auto help = std::make_unique<Command>("help", "Help about any command",
                                        "Help provides help for any command in the application.\n"
                                        "Type the path to the command after help for its details: "
                                        "help run standalone.");
  help->SetArgsUsage("[command]");
  help->SkipPreRun();
  help->SetRun([](Command& self, const std::vector<std::string>& args) -> Result<void> {
    const Command* target = &self.Root();
    // Each word is looked up from the command reached so far: "run standalone" goes from the root
    // to run, then to standalone. Without words the target stays the root.
    for (const std::string& word : args) {
      const Command* next = target->Find(word);
      if (next == nullptr) return Failure(UnknownCommandError(*target, word));
      target = next;
    }
    std::fputs(target->HelpString().c_str(), stdout);
    std::fflush(stdout);
    return Ok();
  });
  return help;
}

}  // namespace vivodareze::cmd::cli
