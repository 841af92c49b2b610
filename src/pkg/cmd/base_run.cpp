/*
 * Adds the flags and start-up steps shared by the run commands on top of the base's lock and
 * signal handling. BindCommand ties the flags to members, parsing fills them, and
 * MustVerifyRunFlags then settles the secret, so it belongs after parsing. PreRun logs and raises
 * the file limit before it hands over to the base.
 */
#include "pkg/cmd/base_run.h"

#include "pkg/cmd/cli/util.h"
#include "pkg/cmd/cli/utils.h"
#include "pkg/os/file_limits.h"

namespace vivodareze::cmd {

namespace {

constexpr uint64_t kDesiredOpenFileLimit = 1000000;

}  // namespace

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

BaseRunCommand::BaseRunCommand(std::string project_name, const cli::ProcessLogging& logging)
    : BaseCommand(std::move(project_name), logging) {}

// Not virtual: it hides the base's method, and a call through a BaseCommand reference would
// register only pid-file. Environment defaults are fixed here, so later changes to those variables
// do not reach them.
void BaseRunCommand::BindCommand(cli::Command& cmd) {
  BaseCommand::BindCommand(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.String("dbserver.endpoint", &dbserver_endpoint_, "", "If set then worker can connect only to the given DB server");
  f.Bool("metrics.enabled", &metrics_enabled_, true, "Enable /metrics endpoint");
  f.Bool("debug.profile", &debug_profile_, cli::GetBoolEnvVar("DEBUG_PROFILE", false), "If set, activate profiling");
  // The default may come from MONITORING_TOKEN: never show it.
  f.String("monitoring.token", &monitoring_token_, cli::GetEnvVar("MONITORING_TOKEN", ""),
           "Bearer token used for authentication of version, role, health & metrics")
      .HideDefault();
  f.String("master.jwtSecret", &master_jwt_secret_, "", "JWT secret used to access the Sync Master (from Sync Worker)")
      .MarkDeprecated("Use master.jwt-secret instead");
  f.String("master.jwt-secret", &master_jwt_secret_file_, "",
           "File containing JWT secret used to access the Sync Master (from Sync Worker)");
}

void BaseRunCommand::MustVerifyRunFlags() {
  if (!master_jwt_secret_file_.empty()) {
    auto content = cli::ReadFile(master_jwt_secret_file_);
    if (!content) {
      Log().Fatal().Err(content.error()).Msgf("Failed to read master JWT secret from {}", master_jwt_secret_file_);
    }
    // The file's text replaces a directly given secret even when it is blank: a file with only
    // "\n" trims to "" and ends in the fatal line below.
    master_jwt_secret_ = TrimSpace(*content);
  }
  if (master_jwt_secret_.empty()) {
    Log().Fatal().Msg("Missing --master.jwt-secret");
  }
}

RunContext BaseRunCommand::PreRun(const std::string& instance_name, const std::vector<std::string>& args) {
  // Logged first, so the start line appears even when the base then refuses the arguments or the
  // lock.
  LogProgramInfo(instance_name);
  // Raised toward a limit that a master with many connections never meets.
  os::ShowAndIncreaseFileLimits(Log(), kDesiredOpenFileLimit);
  return BaseCommand::PreRun(args);
}

}  // namespace vivodareze::cmd
