#include "cmd/vivodareze/program.h"

#include <cstdio>

#include "cmd/vivodareze/commands.h"
#include "internal/version/version.h"
#include "pkg/cmd/cli/log.h"
#include "pkg/cmd/cli/profiling.h"
#include "pkg/cmd/cli/util.h"
#include "pkg/cmd/version.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// The root step, before every command: environment, version, logging.
Result<void> RootPreRun(Program& p, cli::Command& cmd) {
  cli::SetFlagValuesFromEnv(cmd.AllFlags());
  if (p.show_version) cmd::RunShowVersion();
  p.logging.service = cli::ConfigureLogging(p.log_levels, p.log_output);
  p.logging.cli = p.logging.service->MustGetLogger("cli");
  return Ok();
}

void BuildCommandTree(Program& p) {
  AddRunCommands(p);
  AddOperatorCommands(p);
  p.root->AddCommand(cmd::NewVersionCommand());
  AddDocsCommand(p);
}

}  // namespace

Result<void> ShowUsage(const Program& program, cli::Command& cmd) {
  logging::RootLogger root = logging::NewRootLogger(program.log_output);
  root.logger.Info().Msgf("{} version {}, build {}", kProjectName, internal::version::ProjectVersion(), internal::version::ProjectBuild());
  std::fputs(cmd.UsageString().c_str(), stdout);
  std::fflush(stdout);
  return Ok();
}

std::unique_ptr<Program> NewProgram() {
  auto p = std::make_unique<Program>();
  p->log_output = logging::DefaultLoggerOutputOptions();
  p->root = std::make_unique<cli::Command>(kProjectName, "Synchronize SorvelDB clusters");
  Program* raw = p.get();
  p->root->SetPersistentPreRun(
      [raw](cli::Command& cmd, const std::vector<std::string>&) { return RootPreRun(*raw, cmd); });
  p->root->SetGroupRun([raw](cli::Command& cmd, const std::vector<std::string>&) { return ShowUsage(*raw, cmd); });
  cli::FlagSet& flags = p->root->PersistentFlags();
  flags.Bool("version", &p->show_version, false, "If set, show version and exit");
  cli::AddLoggingFlags(&p->log_levels, &p->log_output, flags);
  p->root->SetHelpFooter(std::string(cli::kLogLevelHelp) + "\n" + cli::kEnvironmentHelp);
  BuildCommandTree(*p);
  return p;
}

int Main(Program& program, const std::vector<std::string>& args) {
  auto result = cli::RunCommandWithProfile(*program.root, program.logging.cli, args);
  if (result) return 0;
  return cli::ExitStatusOf(result.error());
}

}  // namespace vivodareze::cmd::vivodareze
