#include "pkg/cmd/standalone.h"

#include "internal/version/version.h"
#include "pkg/cmd/listen_address.h"
#include "services/server/server.h"

namespace vivodareze::cmd {

RunStandaloneCommand::RunStandaloneCommand(std::string project_name, const cli::ProcessLogging& logging)
    : BaseCommand(std::move(project_name), logging) {}

std::string RunStandaloneCommand::Address() const { return ListenAddress(host_, port_); }

std::shared_ptr<services::server::Server> RunStandaloneCommand::createStandaloneHTTPServer() const {
  services::server::ServerConfig config;
  config.Address = Address();
  config.ProjectVersion = internal::version::ExtractSyncVersion();
  config.ProjectBuild = internal::version::ProjectBuild();
  config.Standalone = true;
  services::server::ServerDependencies deps;
  deps.LogService = Logging().service;
  return services::server::NewServer(std::move(config), std::move(deps));
}

Result<void> RunStandaloneCommand::RunStandalone(cli::Command&, const std::vector<std::string>&) {
  LogProgramInfo("standalone");
  RunContext run = WithInterruptionSignalCtx();
  auto result = createStandaloneHTTPServer()->Run(run.ctx);
  Log().Warn().Err(result ? Error() : result.error()).Msg("Standalone server stopped");
  run.cancel();
  // A server that could not listen (or stopped listening) did not do its
  // work: a supervisor or a script must see status 1, not 0. Only a stop by
  // signal is an orderly end.
  if (!result) return Failure(WithMessage(result.error(), "the standalone server stopped"));
  return Ok();
}

std::unique_ptr<cli::Command> NewRunStandaloneCommand(std::string project_name, const cli::ProcessLogging& logging) {
  auto state = std::make_shared<RunStandaloneCommand>(std::move(project_name), logging);
  auto cmd = std::make_unique<cli::Command>("standalone", "Run an VivodaReze standalone instance");
  cmd->SetRun([state](cli::Command& c, const std::vector<std::string>& args) { return state->RunStandalone(c, args); });
  state->BindCommand(*cmd);
  // Accepted, as for every run command, so that one set of flags can start
  // any of them; this command takes no lock, so its help does not offer it.
  cmd->Flags().Lookup("pid-file")->MarkHidden();
  cmd->Flags().Int("server.port", state->port(), 8629, "Port to listen on");
  return cmd;
}

}  // namespace vivodareze::cmd
