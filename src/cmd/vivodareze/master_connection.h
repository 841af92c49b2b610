// How an operator command reaches the sync masters of its own data center:
// the five connection flags and the REST client made from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "pkg/cmd/cli/flags.h"
#include "platform/log/logger.h"

namespace vivodareze::cmd::vivodareze {

struct masterConnectionOptions {
  std::vector<std::string> endpoints;  // master.endpoint
  std::string cacert;                  // master.cacert
  std::string user;                    // auth.user
  std::string password;                // auth.password
  std::string keyfile;                 // auth.keyfile

  // Registers master.endpoint, master.cacert, auth.user, auth.password and
  // auth.keyfile, in this order.
  void ConfigureFlags(cmd::cli::FlagSet& flags);

  // The REST client of the masters, verifying their TLS certificates against
  // master.cacert (the system's roots without it), presenting the client
  // certificate of auth.keyfile and sending Basic authentication when a user
  // is given. Every failure is a fatal line on the logger, in this order:
  // "Missing --master.endpoint", "Invalid --master.endpoint", "Could not load
  // --auth.keyfile", "Failed to read <file>", "Invalid --master.cacert",
  // "Failed to create VivodaReze client".
  std::shared_ptr<client::API> mustCreateMasterClient(const log::Logger& logger) const;
};

}  // namespace vivodareze::cmd::vivodareze
