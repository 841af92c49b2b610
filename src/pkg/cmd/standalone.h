// `run standalone`: only the REST server, answering the program's version on
// GET "/_api/version" without authentication. No cluster, no lock file.
#pragma once

#include <memory>
#include <string>

#include "pkg/cmd/base.h"
#include "pkg/cmd/cli/command.h"

namespace vivodareze::services::server {
class Server;
}

namespace vivodareze::cmd {

class RunStandaloneCommand : public BaseCommand {
 public:
  RunStandaloneCommand(std::string project_name, const cli::ProcessLogging& logging);

  // Start line, signal handler, then the server until the first signal
  // (status 0). A listener failure is the warning "Standalone server
  // stopped" with the error, and is returned: the process ends with status 1.
  Result<void> RunStandalone(cli::Command& cmd, const std::vector<std::string>& args);

  // The server on all interfaces at server.port, serving only its version.
  std::shared_ptr<services::server::Server> createStandaloneHTTPServer() const;

  // The listen address: host (in brackets when it holds a colon), ":" and
  // the port.
  std::string Address() const;

  int* port() { return &port_; }

 private:
  // Has no flag: the server listens on all interfaces.
  std::string host_;
  int port_ = 8629;
};

// The command "standalone" ("Run an VivodaReze standalone instance") with its
// flags server.port and pid-file (accepted, never used: no lock is taken).
std::unique_ptr<cli::Command> NewRunStandaloneCommand(std::string project_name, const cli::ProcessLogging& logging);

}  // namespace vivodareze::cmd
