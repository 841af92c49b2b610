// Leader services for tests: each call is written to a journal ("init mq",
// "init workers", "init tasks", "init synchronization", "init directMQ",
// "proxy init", "fire update", "trigger assignment", ...); loops wait for
// their context. One value plays all six services.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster::testing {

class RecordingServices final : public MQServiceAPI,
                                public WorkerServiceAPI,
                                public TaskServiceAPI,
                                public SynchronizationServiceAPI,
                                public DirectMQServiceAPI,
                                public DirectMQProxyServiceAPI,
                                public std::enable_shared_from_this<RecordingServices> {
 public:
  // The six services, all this value.
  LeaderServices Services();

  std::vector<std::string> Journal() const;
  // Journal entries that start with prefix.
  std::vector<std::string> Entries(const std::string& prefix) const;
  void ClearJournal();

  // The service ("mq", "workers", "tasks", "synchronization", "directMQ")
  // whose Initialize fails; empty: none.
  void FailInitialize(std::string service);
  // Topics the task service and the synchronization service use.
  void SetTopicsInUse(std::set<std::string> tasks, std::set<std::string> synchronization);
  // How many leader loops run now.
  int RunningLoops() const { return running_.load(); }

  Result<void> Initialize(const Context& ctx, const MQServiceDeps& deps) override;
  void RunDeleteTopicsLoop(const Context& ctx) override;
  // Journal: "mq config", "create topic <prefix>", "ensure topic <topic>".
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) override;
  Result<void> EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) override;

  Result<void> Initialize(const Context& ctx, const WorkerServiceDeps& deps) override;
  void RunWorkerExpirationLoop(const Context& ctx) override;
  void RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config) override;
  // No workers: the worker-facing calls answer nothing.
  std::vector<WorkerRegistration> GetWorkers() override { return {}; }
  Result<std::shared_ptr<client::API>> WorkerClient(const Context& ctx, const std::string& workerID) override;
  int WorkerCount() override { return 0; }
  std::vector<std::string> WorkerIDs() override { return {}; }
  // Journal: "register worker <endpoint>"; answers the worker ID "w-1".
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& affinity) override;
  Result<void> UnregisterWorker(const Context& ctx, const std::string& workerID, bool expired) override;
  std::vector<client::WorkerRegistration> RegisteredWorkers(bool /*includeExpired*/) const override { return {}; }
  Result<client::WorkerRegistration> RegisteredWorker(const std::string& workerID) const override;
  // "CERT <host>" and "KEY <host>".
  Result<WorkerCertificate> CreateWorkerTLSCertificate(const std::string& host) const override;

  Result<void> Initialize(const Context& ctx, const TaskServiceDeps& deps) override;
  void RunAssignmentLoop(const Context& ctx) override;
  void RunCleanupLoop(const Context& ctx) override;
  void TriggerUpdate() override;
  Duration MessageTimeout() const override { return hours(1); }
  // Journal: "unassign <worker ID>".
  Result<void> RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) override;
  // One task, "leader-task", on the channel "leader-channel".
  std::vector<client::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates = {}) const override;
  std::vector<client::TaskInfo> TasksByChannel(const std::string& channel) const override;
  std::optional<client::TaskInfo> TasksByID(const std::string& taskID) const override;
  // Journal: "task completed <ID>", "message timeout <seconds>".
  Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                             const client::TaskCompletedRequest& req) override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) override;

  Result<void> Initialize(const Context& ctx, logging::Service& logs,
                          const synchronizationServiceConfig& config) override;
  void SetDBServer(cluster::DBServerController* dbservers) override;
  void RunSynchronizationLoop(const Context& ctx) override;
  void RunUpdateMQConfig(const Context& ctx) override;
  Result<client::MessageQueueConfig> RemoteMessageQueueConfig(const Context& ctx,
                                                              const std::string& targetID) override;
  void FireUpdate() override;
  // Journal: "fire authentication".
  void FireAuthenticationTrigger() override;
  // A target's incoming synchronization with this many shards, whose source
  // masters are at sourceEndpoint (fixed endpoints, master JWT).
  void SetIncoming(int shards, std::string sourceEndpoint);
  int IncomingShardCount() override;
  // Journal: "health", "synchronize shard <db> <col> <index>".
  Result<void> Health(const Context& ctx) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& database, const std::string& collection,
                                int64_t shardIndex) override;
  // The other synchronization operations journal their name and the
  // arguments that identify the call ("status full", "synchronize <source>",
  // "reset shard <db> <col> <index>", "outgoing shard <remote> <db> <col>
  // <index> <control> <data>", ...) and answer a recognisable value.
  client::SyncInfo Status(const client::GetSyncStatusDetails& details) override;
  Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx, const client::SynchronizationRequest& input,
                                                       client::API& own) override;
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx, client::API& own) override;
  Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& input, client::API& own) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const client::CancelSynchronizationRequest& input) override;
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  BarrierStatusResult GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& database,
                                         const std::string& collection, int64_t shardIndex) override;
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& database, const std::string& collection,
                                      int64_t shardIndex) override;
  Result<void> SynchronizeShardStatus(const Context& ctx,
                                      const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<void> UpdateIncomingSynchronizationStatus(
      const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& request) override;
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& input) override;
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                             const quorvex::v2::sorveldb::shared::ServerMode& mode) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID, const std::string& database,
                                        const std::string& collection, int64_t shardIndex,
                                        const std::string& control, const std::string& data) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                              const std::string& database, const std::string& collection,
                                              int64_t shardIndex) override;
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                 const std::string& database, const std::string& collection,
                                                 int64_t shardIndex, const std::string& control,
                                                 const std::string& data) override;
  // How many outgoing targets CountShardsAndTargets reports.
  void SetOutgoingTargets(int targets);
  Counts CountShardsAndTargets() override;
  // Journal: "incoming operation"; runs it on CreateIncomingMasterClient's client.
  Result<void> runIncomingOperation(const Context& ctx, const IncomingOperation& operation,
                                    const IncomingPrecondition& precondition = {}) override;
  Result<std::shared_ptr<client::API>> CreateIncomingMasterClient() override;

  // Answers for the task and the synchronization service alike.
  bool IsTopicInUse(const std::string& topic) override;

  Result<void> Initialize(const Context& ctx, const DirectMQServiceDeps& deps) override;
  void RemoveExpiredTokenLoop(const Context& ctx) override;
  // Journal: "create token".
  Result<client::DirectMQToken> CreateDirectMQToken(const Context& ctx) override;
  // Only kValidToken is valid; renewing or cloning it answers it again.
  static constexpr const char* kValidToken = "valid-token";
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& parent) override;
  bool IsDirectMQTokenValid(const std::string& token) override { return token == kValidToken; }
  // Journal: "topic endpoint <channel>"; the token "channel-token".
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channel,
                                                                 const std::string& database,
                                                                 const std::string& collection,
                                                                 uint64_t shardIndex) override;

  Result<void> Initialize(logging::Service& logs, client::ClientCache& clientCache,
                          directMQProxyMasterAPI& master) override;
  void RunSynchronizeMasterEndpoints(const Context& ctx) override;
  void RunMaintainWorkerCache(const Context& ctx) override;
  // Journal: "fetch <channel>", "commit <channel> <offset>"; a fetch answers
  // one message {"from":"proxy"} at offset 7.
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channel) override;
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) override;

 private:
  void Add(std::string entry);
  Result<void> Init(const std::string& service);
  void Loop(const Context& ctx, const std::string& name);

  mutable std::mutex mu_;
  std::vector<std::string> journal_;
  std::string fail_;
  std::set<std::string> taskTopics_, syncTopics_;
  std::atomic<int> running_{0};
  int incomingShards_ = 0;
  int outgoingTargets_ = 0;
  std::string sourceEndpoint_;
};

}  // namespace vivodareze::services::syncmaster::testing
