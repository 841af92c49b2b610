/*
 * Formats the project's version and build into one line and prints it for the `version` command;
 * printing ends the process, so control does not come back to the caller.
 */
#include "pkg/cmd/version.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/version/version.h"

namespace vivodareze::cmd {

std::string VersionLine() {
  return fmt::format("Version {}, build {}", internal::version::ProjectVersion(), internal::version::ProjectBuild());
}

void RunShowVersion() {
  std::printf("%s\n", VersionLine().c_str());
  std::fflush(stdout);
  std::exit(0);
}

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>("version", "Show version");
  // The lambda returns no Result because RunShowVersion is declared [[noreturn]].
  cmd->SetRun([](cli::Command&, const std::vector<std::string>&) -> Result<void> { RunShowVersion(); });
  return cmd;
}

}  // namespace vivodareze::cmd
