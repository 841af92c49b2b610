// `run worker`: one sync worker process beside the local cluster of its data
// center. It checks its flags, runs the run preamble, parses its DB-server
// affinity, opens the message trace log and runs the sync worker as the first
// task of a group. Once the worker has its configuration from a master it
// calls back here to make its local queue, to start the cluster service and
// to start its REST server (with the certificate the master issued), each a
// further task of the same group; remote queues are made for its tasks later.
//
// When the served certificate nears its expiry the worker logs the restart
// line and stops in order with status 0: started again (by its supervisor),
// it fetches a fresh configuration and certificate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_cache.h"
#include "client/internal_records.h"
#include "pkg/cmd/base_run.h"
#include "pkg/cmd/cli/command.h"
#include "platform/runtime/clock.h"
#include "pkg/cmd/service_group.h"
#include "platform/url/url.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/util/publisher_log.h"
#include "services/syncworker/sync_worker.h"

namespace vivodareze::services::server {
class Server;
}

namespace vivodareze::cmd {

class RunWorkerCommand : public BaseRunCommand {
 public:
  RunWorkerCommand(std::string project_name, const cli::ProcessLogging& logging);

  // The shared run flags, then the worker's own.
  void BindCommand(cli::Command& cmd);

  Result<void> RunWorker(cli::Command& cmd, const std::vector<std::string>& args);

  // The shared checks, then server.endpoint and worker.max-initial-sync-tasks.
  void MustVerifyRunFlags();

  // Builds the sync worker with its four operations and starts it in the
  // group; `cancel` ends the run (the certificate-expiry restart).
  void StartWorkerServices(const Context& ctx, std::function<void()> cancel, ServiceGroup& group);

  Result<std::shared_ptr<services::mqueue::MessageQueue>> createLocalMessageQueue();
  Result<std::shared_ptr<services::mqueue::MessageQueue>> createRemoteMessageQueue(
      const Context& ctx, const client::WorkerConfiguration& config, client::ClientCache& cache);
  Result<services::syncworker::ClusterService> createCluster(const client::WorkerConfiguration& config);
  std::shared_ptr<services::server::Server> createWorkerHTTPServer(
      std::shared_ptr<services::syncworker::SyncWorker> worker, const std::string& token,
      std::function<void(Time)> expires_soon, const client::WorkerConfiguration& config);
  std::shared_ptr<services::mqueue::util::PublisherLog> mustCreatePublisherLog();

  // The REST server's listen address.
  std::string Address() const;

  struct ServerFlags {
    std::string host;
    int port = 8729;
    std::string myEndpoint;
    bool disableTLS = false;  // no flag sets it
  };
  struct MQFlags {
    struct {
      uint64_t minimumUsageAllowed = 0;
      int usagePercentage = 0;
      Duration fetchMessageTimeout{};
    } direct;
    std::string traceFile;
    bool useFixedSourceEndpoints = false;
  };
  struct MasterFlags {
    std::vector<std::string> endpoints;
    // The CA of the masters' server certificates; empty: the system's roots.
    std::string caCertFile;
    bool synchronizeEndpoints = false;  // RunWorker sets it
  };

  const ServerFlags& server() const { return server_; }
  const MQFlags& mq() const { return mq_; }
  const MasterFlags& master() const { return master_; }
  int maxInitialSyncTasks() const { return maxInitialSyncTasks_; }

 private:
  ServerFlags server_;
  int maxInitialSyncTasks_ = 16;
  MQFlags mq_;
  MasterFlags master_;
};

// The DB-server affinity of `dbserver.endpoint`: "tcp://" read as "http://"
// and "ssl://" as "https://", a host required, path and query dropped; none
// for an empty text.
Result<std::optional<url::URL>> ParseDBServerAffinity(const std::string& endpoint);

// The command "worker" ("Run an SorvelDB Sync Worker").
std::unique_ptr<cli::Command> NewRunWorkerCommand(std::string project_name, const cli::ProcessLogging& logging);

}  // namespace vivodareze::cmd
