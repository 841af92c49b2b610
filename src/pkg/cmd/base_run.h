// The base of `run master` and `run worker`: the common run flags, the
// master JWT secret and the preamble (start line, open-file limit, lock
// file, signal handler).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cmd/base.h"

namespace vivodareze::cmd {

// The text without leading and trailing white space, as secret files are read.
std::string TrimSpace(std::string_view s);

class BaseRunCommand : public BaseCommand {
 public:
  BaseRunCommand(std::string project_name, const cli::ProcessLogging& logging);

  // BindCommand of the base, then the run flags: dbserver.endpoint,
  // metrics.enabled, debug.profile, monitoring.token, master.jwtSecret
  // (deprecated) and master.jwt-secret. The defaults of debug.profile and
  // monitoring.token come from DEBUG_PROFILE and MONITORING_TOKEN, read now.
  void BindCommand(cli::Command& cmd);

  // Settles the master JWT secret: the trimmed content of the file named by
  // master.jwt-secret wins over master.jwtSecret; none is a fatal line.
  void MustVerifyRunFlags();

  // The preamble: start line, open-file limit, then PreRun of the base. The
  // returned cancel ends the run and releases the lock file.
  RunContext PreRun(const std::string& instance_name, const std::vector<std::string>& args);

  const std::string& DBServerEndpoint() const { return dbserver_endpoint_; }
  bool MetricsEnabled() const { return metrics_enabled_; }
  bool DebugProfile() const { return debug_profile_; }
  const std::string& MonitoringBearerToken() const { return monitoring_token_; }
  const std::string& MasterJWTSecret() const { return master_jwt_secret_; }
  const std::string& MasterJWTSecretFile() const { return master_jwt_secret_file_; }

 private:
  std::string dbserver_endpoint_;
  bool metrics_enabled_ = true;
  bool debug_profile_ = false;
  std::string monitoring_token_;
  std::string master_jwt_secret_;
  std::string master_jwt_secret_file_;
};

}  // namespace vivodareze::cmd
