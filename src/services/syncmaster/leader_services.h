// The services that only the leader runs, as the master sees them.
//
// Each service value lives for the whole process; every time the master
// becomes leader it calls Initialize again, which replaces the service's
// in-memory state with what the agency holds, and then runs the service's
// loops as leader tasks until the leadership ends. Initialize is called in
// this order: topics, workers, tasks, synchronization, direct-queue tokens.
// The loops end when their context ends and report nothing.
//
// The master offers the services a few narrow interfaces of its own (below),
// and hands each service the siblings it uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/agency_write.h"
#include "client/client_cache.h"
#include "client/client_rest.h"
#include "client/endpoint.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "pkg/sorveldb/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/cluster/config.h"
#include "services/cluster/db_servers.h"
#include "services/mqueue/mqueue.h"
#include "services/server/api.h"
#include "services/server/unimplemented_api.h"
#include "services/syncmaster/task_registry.h"
#include "services/syncmaster/worker_ca.h"
#include "services/syncmaster/worker_registry.h"

namespace vivodareze::services::syncmaster {

using sorveldb::AgencyController;

// ---- What the master offers its services ----------------------------------

class mqTopicUsageAPI {
 public:
  virtual ~mqTopicUsageAPI() = default;
  virtual bool IsTopicInUse(const std::string& topic) = 0;
};

class taskListenerAPI {
 public:
  virtual ~taskListenerAPI() = default;
  // Called in a thread of its own after a task was cancelled, stopped or
  // completed, and after an inventory task was placed on a worker.
  virtual void TasksCancelledOrStopped() = 0;
};

class workerListenerAPI {
 public:
  virtual ~workerListenerAPI() = default;
  // Called in a thread of its own after a worker registered or unregistered.
  virtual void WorkerRegisteredOrUnregistered() = 0;
};

class directMQMasterAPI {
 public:
  virtual ~directMQMasterAPI() = default;
  virtual Result<std::string> CACertificate() = 0;
  virtual client::Endpoint LocalMasterEndpoints(bool internal) = 0;
  // The status of the synchronized shard whose channel this is; nullopt when
  // the synchronization holds no such shard.
  virtual std::optional<std::string> GetShardStateByChannel(const std::string& database,
                                                            const std::string& collection, uint64_t shardIndex,
                                                            const std::string& channel) = 0;
};

class directMQProxyMasterAPI {
 public:
  virtual ~directMQProxyMasterAPI() = default;
  virtual Result<std::shared_ptr<client::API>> CreateMasterClient() = 0;
  // The worker CA certificate (PEM) against which workers are verified.
  virtual Result<std::string> WorkerCACertificate(const Context& ctx) = 0;
};

// ---- The services ---------------------------------------------------------

class TaskServiceAPI;
class WorkerServiceAPI;
class DirectMQServiceAPI;
class MQServiceAPI;

struct MQServiceDeps {
  logging::Service* logs = nullptr;
  std::shared_ptr<services::mqueue::MessageQueue> localMQ;
  AgencyController* agency = nullptr;
  std::function<client::Endpoint(bool internal)> getLocalMasterEndpoint;
  std::function<Result<std::string>()> getCACertificate;
  DirectMQServiceAPI* directMQ = nullptr;
  mqTopicUsageAPI* topicUsage = nullptr;
};

// The message-queue topic registry.
class MQServiceAPI {
 public:
  virtual ~MQServiceAPI() = default;
  virtual Result<void> Initialize(const Context& ctx, const MQServiceDeps& deps) = 0;
  virtual void RunDeleteTopicsLoop(const Context& ctx) = 0;
  // What a peer needs to read this data center's topics (a new token each call).
  virtual Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  // Creates and records a topic named prefix and random characters.
  virtual Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) = 0;
  // Creates and records a topic another data center named, unless recorded.
  virtual Result<void> EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) = 0;
};

// What the task service and its scheduler use of the worker service.
class taskWorkerAPI {
 public:
  virtual ~taskWorkerAPI() = default;
  // The valid, unexpired registrations, token included.
  virtual std::vector<WorkerRegistration> GetWorkers() = 0;
  // A REST client of the unexpired registration with this ID; a 404 status
  // error when there is none.
  virtual Result<std::shared_ptr<client::API>> WorkerClient(const Context& ctx, const std::string& workerID) = 0;
  // Every registration, expired ones included until they are removed.
  virtual int WorkerCount() = 0;
  virtual std::vector<std::string> WorkerIDs() = 0;
};

// What the worker service uses of the task service.
class workerTaskAPI {
 public:
  virtual ~workerTaskAPI() = default;
  virtual Duration MessageTimeout() const = 0;
  // Takes every task of the worker back.
  virtual Result<void> RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) = 0;
};

struct WorkerServiceDeps {
  Duration certValidFor{};
  logging::Service* logs = nullptr;
  AgencyController* agency = nullptr;
  workerTaskAPI* tasks = nullptr;
  workerListenerAPI* listener = nullptr;
};

// The worker registry with its CA.
class WorkerServiceAPI : public taskWorkerAPI {
 public:
  virtual ~WorkerServiceAPI() = default;
  virtual Result<void> Initialize(const Context& ctx, const WorkerServiceDeps& deps) = 0;
  virtual void RunWorkerExpirationLoop(const Context& ctx) = 0;
  // Pushes a changed cluster JWT secret of the configuration to every worker.
  virtual void RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config) = 0;

  // The master interface's worker operations.
  virtual Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& hostID,
                                                                    const std::string& affinity) = 0;
  // The same, its answer handed to done once, possibly later and from
  // another thread; done must be quick. This default waits for
  // RegisterWorker on the calling thread.
  virtual void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                   const std::string& hostID, const std::string& affinity, server::WorkerRegistrationDone done) {
    done(RegisterWorker(ctx, endpoint, token, hostID, affinity));
  }
  virtual Result<void> UnregisterWorker(const Context& ctx, const std::string& workerID, bool expired) = 0;
  virtual std::vector<client::WorkerRegistration> RegisteredWorkers(bool includeExpired) const = 0;
  virtual Result<client::WorkerRegistration> RegisteredWorker(const std::string& workerID) const = 0;
  virtual Result<WorkerCertificate> CreateWorkerTLSCertificate(const std::string& host) const = 0;
};

// The other data center's queue configuration for a synchronization, by
// target ID (empty: the source of this data center's incoming one).
using getRemoteMessageQueueConfigFunc =
    std::function<Result<client::MessageQueueConfig>(const Context& ctx, const std::string& targetID)>;

struct TaskServiceDeps {
  logging::Service* logs = nullptr;
  cluster::DBServerController* dbservers = nullptr;
  AgencyController* agency = nullptr;
  getRemoteMessageQueueConfigFunc getRemoteMessageQueueConfig;
  taskWorkerAPI* workers = nullptr;
  taskListenerAPI* listener = nullptr;
};

// The task registry and its scheduler.
class TaskServiceAPI : public workerTaskAPI {
 public:
  virtual ~TaskServiceAPI() = default;
  virtual Result<void> Initialize(const Context& ctx, const TaskServiceDeps& deps) = 0;
  virtual void RunAssignmentLoop(const Context& ctx) = 0;
  virtual void RunCleanupLoop(const Context& ctx) = 0;
  virtual bool IsTopicInUse(const std::string& topic) = 0;
  // Wakes the assignment loops.
  virtual void TriggerUpdate() = 0;

  // The master interface's task operations.
  virtual std::vector<client::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates = {}) const = 0;
  virtual std::vector<client::TaskInfo> TasksByChannel(const std::string& channel) const = 0;
  virtual std::optional<client::TaskInfo> TasksByID(const std::string& taskID) const = 0;
  virtual Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                                     const client::TaskCompletedRequest& req) = 0;
  virtual Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
};

// What the synchronization service uses of the task service.
class synchronizationTaskAPI {
 public:
  virtual ~synchronizationTaskAPI() = default;
  // Answers the empty string on success: callers find the task with Tasks.
  virtual Result<std::string> RegisterTask(const Context& ctx, const tasks::TaskData& task) = 0;
  virtual Result<void> CancelTask(const Context& ctx, const std::string& taskID) = 0;
  virtual Result<void> WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) = 0;
  // The tasks every predicate accepts, in registration order.
  virtual std::vector<client::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates) const = 0;
};

struct synchronizationServiceConfig {
  client::ClientCache* clientCache = nullptr;
  std::function<client::Endpoint(bool internal)> getMasterEndpoint;
  std::string myChannelPrefix;
  AgencyController* agency = nullptr;
  std::shared_ptr<sorveldb::Client> database;
  TaskServiceAPI* tasks = nullptr;
  MQServiceAPI* mq = nullptr;
  // The task operations of the synchronization loops (nullptr: none).
  synchronizationTaskAPI* taskAPI = nullptr;
  bool excludeRootUser = false;
  bool IncomingSyncDisallowed = false;
  bool UseFixedSourceEndpoints = false;
};

// The barrier counts, with the error that kept the source's server mode
// unknown (the counts are valid either way).
struct [[nodiscard]] BarrierStatusResult {
  client::SynchronizationBarrierStatus status;
  Error err;
};

struct SynchronizationState;

// The incoming and outgoing synchronizations.
class SynchronizationServiceAPI {
 public:
  virtual ~SynchronizationServiceAPI() = default;
  virtual Result<void> Initialize(const Context& ctx, logging::Service& logs,
                                  const synchronizationServiceConfig& config) = 0;
  // Set after a successful Initialize.
  virtual void SetDBServer(cluster::DBServerController* dbservers) = 0;
  virtual void RunSynchronizationLoop(const Context& ctx) = 0;
  virtual void RunUpdateMQConfig(const Context& ctx) = 0;
  virtual bool IsTopicInUse(const std::string& topic) = 0;
  virtual Result<client::MessageQueueConfig> RemoteMessageQueueConfig(const Context& ctx,
                                                                      const std::string& targetID) = 0;
  // Wakes the synchronization loop and every update loop.
  virtual void FireUpdate() = 0;

  // The other data center's new token for this one's queue.
  virtual Result<void> UpdateMessageQueue(const Context&, const client::UpdateMQConfigRequest&) {
    return Failure(server::NotImplemented("UpdateMessageQueue"));
  }
  // How many shards the incoming synchronization holds (read once under
  // the state's lock): above 0 on a target.
  virtual int IncomingShardCount() { return 0; }
  // A client to the source's masters for the incoming synchronization.
  virtual Result<std::shared_ptr<client::API>> CreateIncomingMasterClient() {
    return Failure(server::NotImplemented("CreateIncomingMasterClient"));
  }
  // A direct-queue reader presented a token that is not valid: the incoming
  // synchronization's tokens may have to be made anew.
  virtual void FireAuthenticationTrigger() {}
  // See directMQMasterAPI.
  virtual std::optional<std::string> GetShardStateByChannel(const std::string&, const std::string&, uint64_t,
                                                            const std::string&) {
    return std::nullopt;
  }
  // ---- The synchronization operations of the master interface ----
  // A service that lacks one answers 501.
  virtual client::SyncInfo Status(const client::GetSyncStatusDetails&) { return {}; }
  virtual Result<void> Health(const Context&) { return unsupported("Health"); }
  virtual Result<client::SyncCompatibility> CheckCompatibility(const Context&, const client::SynchronizationRequest&,
                                                               client::API&) {
    return Failure(server::NotImplemented("CheckCompatibility"));
  }
  virtual Result<client::ClusterConfiguration> GetClusterConfiguration(const Context&, client::API&) {
    return Failure(server::NotImplemented("GetClusterConfiguration"));
  }
  virtual Result<void> Synchronize(const Context&, const client::SynchronizationRequest&, client::API&) {
    return unsupported("Synchronize");
  }
  virtual Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context&, const client::CancelSynchronizationRequest&) {
    return Failure(server::NotImplemented("CancelSynchronization"));
  }
  virtual Result<void> CreateSynchronizationBarrier(const Context&) { return unsupported("CreateSynchronizationBarrier"); }
  virtual Result<void> CancelSynchronizationBarrier(const Context&) { return unsupported("CancelSynchronizationBarrier"); }
  virtual BarrierStatusResult GetSynchronizationBarrierStatus(const Context&) {
    return {{}, server::NotImplemented("GetSynchronizationBarrierStatus")};
  }
  virtual Result<void> ResetShardSynchronization(const Context&, const std::string&, const std::string&, int64_t) {
    return unsupported("ResetShardSynchronization");
  }
  virtual Result<void> SynchronizeShard(const Context&, const std::string&, const std::string&, int64_t) {
    return unsupported("SynchronizeShard");
  }
  virtual Result<void> CancelSynchronizeShard(const Context&, const std::string&, const std::string&, int64_t) {
    return unsupported("CancelSynchronizeShard");
  }
  virtual Result<void> SynchronizeShardStatus(const Context&,
                                              const std::vector<client::SynchronizationShardStatusRequestEntry>&) {
    return unsupported("SynchronizeShardStatus");
  }
  virtual Result<void> UpdateIncomingSynchronizationStatus(const Context&,
                                                           const client::UpdateIncomingSynchronizationStatusRequest&) {
    return unsupported("UpdateIncomingSynchronizationStatus");
  }
  virtual Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context&, const client::OutgoingSynchronizationRequest&) {
    return Failure(server::NotImplemented("OutgoingSynchronization"));
  }
  virtual Result<void> CancelOutgoingSynchronization(const Context&, const std::string&,
                                                     const quorvex::v2::sorveldb::shared::ServerMode&) {
    return unsupported("CancelOutgoingSynchronization");
  }
  virtual Result<void> CreateOutgoingSynchronizationBarrier(const Context&, const std::string&) {
    return unsupported("CreateOutgoingSynchronizationBarrier");
  }
  virtual Result<void> CancelOutgoingSynchronizationBarrier(const Context&, const std::string&) {
    return unsupported("CancelOutgoingSynchronizationBarrier");
  }
  virtual Result<void> OutgoingSynchronizeShard(const Context&, const std::string&, const std::string&,
                                                const std::string&, int64_t, const std::string&, const std::string&) {
    return unsupported("OutgoingSynchronizeShard");
  }
  virtual Result<void> CancelOutgoingSynchronizeShard(const Context&, const std::string&, const std::string&,
                                                      const std::string&, int64_t) {
    return unsupported("CancelOutgoingSynchronizeShard");
  }
  virtual Result<void> OutgoingResetShardSynchronization(const Context&, const std::string&, const std::string&,
                                                         const std::string&, int64_t, const std::string&,
                                                         const std::string&) {
    return unsupported("OutgoingResetShardSynchronization");
  }
  virtual Result<void> OutgoingSynchronizeShardStatus(
      const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>&) {
    return unsupported("OutgoingSynchronizeShardStatus");
  }
  // The operation on a client of the source's masters (endpoints refreshed
  // first, closed afterwards).
  using IncomingOperation = std::function<Result<void>(const Context& ctx, client::API& source)>;
  using IncomingPrecondition = std::function<Result<void>(const SynchronizationState& state)>;
  virtual Result<void> runIncomingOperation(const Context&, const IncomingOperation&,
                                            const IncomingPrecondition& = {}) {
    return unsupported("runIncomingOperation");
  }
  // The shards of the incoming synchronization and the outgoing targets,
  // counted under one read lock.
  struct Counts {
    int incomingShards = 0;
    int outgoingTargets = 0;
  };
  virtual Counts CountShardsAndTargets() { return {IncomingShardCount(), 0}; }

 private:
  static Result<void> unsupported(const char* operation) { return Failure(server::NotImplemented(operation)); }
};

struct DirectMQServiceDeps {
  logging::Service* logs = nullptr;
  Duration tokenTTL{};
  AgencyController* agency = nullptr;
  directMQMasterAPI* master = nullptr;
  TaskServiceAPI* tasks = nullptr;
  taskWorkerAPI* workers = nullptr;
};

// What the topic service uses of the token service.
class mqDirectMQAPI {
 public:
  virtual ~mqDirectMQAPI() = default;
  // A new token for a peer, valid for the configured time.
  virtual Result<client::DirectMQToken> CreateDirectMQToken(const Context& ctx) = 0;
};

// The direct-queue tokens.
class DirectMQServiceAPI : public mqDirectMQAPI {
 public:
  virtual ~DirectMQServiceAPI() = default;
  virtual Result<void> Initialize(const Context& ctx, const DirectMQServiceDeps& deps) = 0;
  virtual void RemoveExpiredTokenLoop(const Context& ctx) = 0;

  virtual Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& parent) = 0;
  virtual bool IsDirectMQTokenValid(const std::string& token) = 0;
  // Where a reader fetches the channel's messages, with a fresh channel
  // token handed to the channel's worker.
  virtual Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx,
                                                                         const std::string& channel,
                                                                         const std::string& database,
                                                                         const std::string& collection,
                                                                         uint64_t shardIndex) = 0;
};

// The direct-queue proxy, which every master runs for the life of the process.
class DirectMQProxyServiceAPI : public server::InternalDirectMQAPI {
 public:
  virtual ~DirectMQProxyServiceAPI() = default;
  virtual Result<void> Initialize(logging::Service& logs, client::ClientCache& clientCache,
                                  directMQProxyMasterAPI& master) = 0;
  virtual void RunSynchronizeMasterEndpoints(const Context& ctx) = 0;
  virtual void RunMaintainWorkerCache(const Context& ctx) = 0;
};

// One value of each service.
struct LeaderServices {
  std::shared_ptr<MQServiceAPI> mq;
  std::shared_ptr<WorkerServiceAPI> workers;
  std::shared_ptr<TaskServiceAPI> tasks;
  std::shared_ptr<SynchronizationServiceAPI> synchronization;
  std::shared_ptr<DirectMQServiceAPI> directMQ;
  std::shared_ptr<DirectMQProxyServiceAPI> directMQProxy;
};

// The services this program has; a service it does not have yet is an idle
// one whose Initialize succeeds and whose loops wait for their context.
LeaderServices NewLeaderServices();

}  // namespace vivodareze::services::syncmaster
