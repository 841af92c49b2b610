// The sync worker: one per worker process. It fetches its configuration from
// a master of its own data center, makes its local direct queue, its local
// cluster service and its REST server through callbacks of the start-up
// code, and then runs its loops: registration with the masters, task
// validation and token renewal, status batching and the refresh of the
// master endpoint list. It is the worker interface behind the worker's REST
// routes; every operation fails with 503 until the running phase.
//
// Every call to the masters verifies their certificates: against the CA file
// of MasterCACertFile when set, else against the system's trusted roots.
//
// A worker whose registration has run out (it could not renew it in time,
// or its process was stopped) hands its tasks no message from the other data
// center until it is renewed: the masters may have given the tasks to other
// workers meanwhile (see lease_gate.h).
//
// Stopping is bounded: when the run's context ends, every loop returns at
// once (calls in flight are cancelled, retries end), except that the
// registration loop then unregisters for at most 15 s (each call at most
// 5 s) and the task validation loop, meanwhile, tells every runner to stop
// and waits for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/client_cache.h"
#include "client/client_rest.h"
#include "client/endpoint.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/cluster/cluster.h"
#include "services/mqueue/direct/topic.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/util/publisher_log.h"
#include "services/syncworker/direct_mq_service.h"
#include "services/syncworker/status_service.h"
#include "services/syncworker/task_runner_factory.h"
#include "services/syncworker/task_service.h"

namespace vivodareze::services::syncworker {

// "Registration returned by master has changed"
extern const Error ErrRegistrationHasChanged;

// How long the worker tries to unregister when it stops, and each call of
// it: a stop takes at most half of the 30 s that a worker may take to end
// after SIGTERM, whatever its masters do; a registration that is not
// removed runs out by itself within a minute.
inline constexpr Duration kUnregisterTimeout = seconds(15);
inline constexpr Duration kUnregisterCallTimeout = seconds(5);

struct SyncWorkerConfig {
  // The masters of the worker's own data center; must not be empty.
  client::Endpoint MasterEndpoint;
  // Whether the master-endpoint loop runs.
  bool SynchronizeMasterEndpoints = false;
  // The secret from which the JWT of every call to the masters is made.
  std::string MasterJWTSecret;
  // PEM file of the CA that issued the masters' server certificates (flag
  // "master.cacert"); empty: the system's trusted roots.
  std::string MasterCACertFile;
  // The URL at which the masters reach this worker; must not be empty.
  std::string MyEndpoint;
  // URL of the one DB server that this worker serves; empty: any.
  std::string DBServerAffinity;
  // How many tasks may be in their initial synchronization at once.
  int MaxInitialSyncTasks = 0;
  // How long a fetch from the local direct queue waits for messages.
  Duration DirectMQFetchMessagesTimeout{};
};

class SyncWorker;

// The local cluster service with the configuration it was made from, through
// which the worker hands it a changed JWT secret.
struct ClusterService {
  std::shared_ptr<cluster::Cluster> Cluster;
  std::shared_ptr<cluster::ConfigurationCreator> Config;
};

struct SyncWorkerDependencies {
  std::shared_ptr<logging::Service> LogService;
  std::shared_ptr<services::mqueue::util::PublisherLog> PublisherLog;
  // Makes the worker's REST server (this worker as its worker interface, the
  // configuration's "httpServer" certificate and key, the token as the
  // bearer token the masters must present) and starts it in the process's
  // task group.
  std::function<void(std::shared_ptr<SyncWorker> worker, const client::WorkerConfiguration& config,
                     const std::string& token)>
      StartHTTPServer;
  std::function<Result<std::shared_ptr<services::mqueue::MessageQueue>>()> CreateLocalMessageQueue;
  std::function<Result<std::shared_ptr<services::mqueue::MessageQueue>>(const Context& ctx,
                                                               const client::WorkerConfiguration& config,
                                                               client::ClientCache& cache)>
      CreateRemoteMessageQueue;
  // Makes the local cluster service from the configuration's "cluster" part
  // and starts it in the process's task group.
  std::function<Result<ClusterService>(const client::WorkerConfiguration& config)> CreateClusterService;
  // The runners of the four task types.
  TaskRunnerFactory TaskRunners;
  // Every time stamp and wait; the contexts handed to the worker must carry
  // the same clock.
  Clock* TimeSource = &RealClock();
};

class SyncWorker : public std::enable_shared_from_this<SyncWorker> {
 public:
  ~SyncWorker();
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // The worker's whole life: configuration (retried for up to 120 s), then
  // the loops until ctx ends (no error) or one of them fails:
  // ErrRegistrationHasChanged, or a task assigned here without a runner.
  Result<void> Run(const Context& ctx);

  // The operations of the worker's REST routes, each behind the running-phase guard.
  Result<void> Health(const Context& ctx);
  Result<void> Configure(const Context& ctx, const std::string& jwt_secret);
  Result<void> StartTask(const Context& ctx, const client::StartTaskRequest& request);
  Result<void> StopTask(const Context& ctx, const std::string& task_id);
  Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channel, const std::string& token,
                                     Duration ttl);
  Result<std::vector<services::mqueue::direct::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& channel);
  // The fetch without a waiting thread: its answer goes to done once.
  void HoldDirectMQMessages(const Context& ctx, const std::string& channel,
                            services::mqueue::direct::FetchDone done);
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset);
  // False outside the running phase.
  bool IsDirectMQTokenValid(const std::string& channel, const std::string& token);

  // The registration as the masters first answered it (empty and 0 before).
  std::string getWorkerID();
  int64_t getServerID();

 private:
  friend Result<std::shared_ptr<SyncWorker>> NewSyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config);
  friend class SyncWorkerTestPeer;
  SyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config);

  // Makes the master client and wires the services (the first steps of Run).
  Result<void> wire();
  Result<void> assertRunning();
  Result<void> configureWorker(const Context& ctx, const std::string& endpoint);
  Result<void> runRegistrationLoop(const Context& ctx);
  // The delay to the next registration.
  Result<Duration> registerWorker(const Context& ctx, const log::Logger& log);
  // True when the answer differs from the first one.
  bool checkRegistration(const client::WorkerRegistration& answer, const log::Logger& log);
  // Whether the registration still holds, so that the masters have not given
  // this worker's tasks to others; the tasks take no messages otherwise.
  bool leaseHeld();
  void unregisterWorker(const std::string& worker_id, const log::Logger& log);
  Result<void> runSynchronizeMasterEndpointsLoop(const Context& ctx);

  Result<std::shared_ptr<cluster::Cluster>> getCluster();
  Result<std::shared_ptr<services::mqueue::MessageQueue>> getLocalMQ();
  Result<std::shared_ptr<services::mqueue::MessageQueue>> createRemoteMQ(const Context& ctx, const client::Endpoint& endpoints,
                                                               const tasks::TLSAuthentication& auth);

  SyncWorkerConfig config_;
  SyncWorkerDependencies deps_;
  Clock& clock_;
  log::Logger worker_log_;
  log::Logger registration_log_;
  std::string master_auth_token_;  // secret
  std::string master_ca_pem_;      // from MasterCACertFile
  std::shared_ptr<client::API> master_client_;
  client::ClientCache client_cache_;

  std::shared_mutex registration_mu_;
  std::string worker_id_;
  int64_t server_id_ = 0;
  // Until when the last registration holds, counted from the start of the
  // call that renewed it (the masters count from its arrival); nanoseconds
  // of the clock's time, the largest value while none is known.
  std::atomic<int64_t> lease_until_ns_{std::numeric_limits<int64_t>::max()};

  std::string host_id_;

  // Set while configuring, before the running phase; read by the callbacks.
  std::mutex configured_mu_;
  std::shared_ptr<services::mqueue::MessageQueue> local_mq_;
  ClusterService cluster_;
  int64_t min_replication_factor_ = 0;
  int64_t max_replication_factor_ = 0;
  bool exclude_root_user_ = false;

  std::atomic<int32_t> running_{0};

  // The status service outlives the task service, whose runners report to it
  // until they have stopped.
  StatusService statuses_;
  TaskService tasks_;
  DirectMQService direct_mq_;
};

// The TLS settings towards the masters: their certificates are verified
// against ca_pem when it is set, else against the system's trusted roots.
// The worker sends the masters its registration token and JWTs, so it never
// skips the verification.
client::TLSConfig MasterTLSConfig(const std::string& ca_pem);

// Checks the endpoints ("Master endpoint not set", "Invalid master endpoint:
// %s", "Own endpoint not set", "Invalid server endpoint: %s") and reads the
// masters' CA file when one is named, then makes the worker.
Result<std::shared_ptr<SyncWorker>> NewSyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config);

}  // namespace vivodareze::services::syncworker
