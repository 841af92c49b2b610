// Starting and ending the synchronization of the local data center:
// `configure sync`, `stop sync`, `abort sync` and `abort outgoing sync`, and
// the compatibility check that `configure sync` makes first.
#pragma once

#include <string>
#include <vector>

#include "client/client_rest.h"
#include "client/sync_records.h"
#include "cmd/vivodareze/master_connection.h"
#include "cmd/vivodareze/operator.h"
#include "platform/runtime/clock.h"

namespace vivodareze::cmd::vivodareze {

struct configureSyncOptions {
  masterConnectionOptions conn;
  std::vector<std::string> sourceEndpoint;  // source.endpoint
  std::string sourceCACert;                 // source.cacert
  std::string masterKeyfile;                // master.keyfile
  bool force = true;

  // source.endpoint, source.cacert, master.keyfile and force, then the
  // connection flags.
  void ConfigureFlags(cmd::cli::FlagSet& flags);
};

// The request of the options: the source endpoints, the force flag, the CA
// of source.cacert and the client certificate and key of master.keyfile. A
// file that cannot be read is a fatal line ("Missing filename for option
// --source.cacert", "Failed to read <file>", "Failed to read
// --master.keyfile").
client::SynchronizationRequest mustMakeSynchronizationRequest(const configureSyncOptions& o, const Operator& op);

// Asks the local masters (once, under the progress display) whether the
// request can be synchronized into this data center.
Result<client::SyncCompatibility> getCompatibility(const Context& ctx, client::API& c,
                                                   const client::SynchronizationRequest& request, const Operator& op);

// The errors and then the warnings of an answer, each under its heading,
// between two empty lines.
void printCompatibility(const client::SyncCompatibility& compatibility, const Operator& op);

}  // namespace vivodareze::cmd::vivodareze
