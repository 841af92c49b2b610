// `run master`: one sync master process beside the local cluster of its data
// center. It checks its flags, runs the run preamble, builds the cluster
// service, the local direct queue, the worker configuration template, the
// sync master and the REST server, and runs cluster service, sync master and
// REST server as three tasks of one group until the run is cancelled (status
// 0) or one of them fails ("Failed to run master services", status 1).
//
// A master never serves plain HTTP by accident: without a keyfile and with an
// empty client-CA file it refuses to start unless --server.plain-http asks
// for it, because passwords, JWTs and the worker configuration (the cluster
// secret, the workers' private keys) would cross the network in the clear.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "pkg/cmd/base_run.h"
#include "pkg/cmd/cli/command.h"
#include "platform/runtime/clock.h"
#include "pkg/cmd/service_group.h"

namespace vivodareze::services::cluster {
class Cluster;
}
namespace vivodareze::services::mqueue {
class MessageQueue;
}
namespace vivodareze::services::server {
class Server;
}
namespace vivodareze::services::syncmaster {
class SyncMaster;
}

namespace vivodareze::cmd {

// Below this a direct-queue token lifetime is raised to it.
inline constexpr Duration kMinimumDirectMQTokenTTL = hours(3);

class RunMasterCommand : public BaseRunCommand {
 public:
  RunMasterCommand(std::string project_name, const cli::ProcessLogging& logging);

  // The shared run flags, then the master's own.
  void BindCommand(cli::Command& cmd);

  Result<void> RunMaster(cli::Command& cmd, const std::vector<std::string>& args);

  // The shared checks, then server.endpoint, the cluster JWT secret file and
  // the token lifetime (raised to 3 h with a warning). Fatal lines end the
  // process.
  void MustVerifyRunFlags();

  // Builds the services and starts the three tasks in the group.
  void StartMasterServices(const Context& ctx, ServiceGroup& group);

  std::shared_ptr<services::cluster::Cluster> mustCreateCluster();
  Result<std::shared_ptr<services::mqueue::MessageQueue>> createLocalMessageQueue();
  std::shared_ptr<services::mqueue::MessageQueue> mustCreateLocalMessageQueue();
  // Reads the client-CA file and fills the configuration's "mq" part.
  void mustInitWorkerConfigurationMessageQueue(client::WorkerConfiguration& config);
  std::shared_ptr<services::server::Server> createMasterHTTPServer(
      std::shared_ptr<services::syncmaster::SyncMaster> master, std::function<void(Time)> expires_soon);

  // The REST server's listen address.
  std::string Address() const;

  struct ServerFlags {
    std::string host;
    int port = 8629;
    std::string tlsKeyFile;
    std::string myEndpoint;
    bool disableTLS = false;  // no flag sets it
    // Serve plain HTTP when there is no TLS material at all.
    bool allowPlainHTTP = false;
  };
  struct MasterFlags {
    std::string clientCAFile;
    Duration workerCertValidFor{};
    bool incomingSyncDisallowed = false;  // no flag sets it
    std::vector<std::string> endpoints;
    bool useFixedSourceEndpoints = false;
  };
  struct ClusterFlags {
    std::string jwtSecret;
    std::string jwtSecretFile;
    std::vector<std::string> endpoints;
    int64_t maxDocumentSize = 0;
    int64_t minReplicationFactor = 0;
    int64_t maxReplicationFactor = 0;
    bool excludeRootUser = false;
  };
  struct MQFlags {
    struct {
      Duration tokenTTL{};
      uint64_t minimumUsageAllowed = 0;
      int usagePercentage = 0;
    } direct;
    std::string channelPrefix;
    // Deprecated flags: accepted, never read.
    std::string dep_type;
    std::vector<std::string> dep_transportTopics;
    std::string dep_transportTopicsFile;
    bool dep_fetchTransportMessageFromRemoteMQ = false;
  };

  const ServerFlags& server() const { return server_; }
  const MasterFlags& master() const { return master_; }
  const ClusterFlags& cluster() const { return cluster_; }
  const MQFlags& mq() const { return mq_; }

 private:
  ServerFlags server_;
  MasterFlags master_;
  ClusterFlags cluster_;
  MQFlags mq_;
};

// The command "master" ("Run an SorvelDB Sync Master").
std::unique_ptr<cli::Command> NewRunMasterCommand(std::string project_name, const cli::ProcessLogging& logging);

}  // namespace vivodareze::cmd
