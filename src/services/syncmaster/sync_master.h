// The sync master: one per `run master` process.
//
// All masters of a data center share their cluster's agency. Each one, for
// the life of the process, competes for the leader cell, advertises its own
// endpoint under its server ID, discovers the endpoints of the other masters
// and runs the direct-queue proxy's loops. The one that holds the cell
// initialises the leader services and runs their loops; the flag
// IsLeaderRunning is set only while they run, and every operation of the
// master interface reads it.
//
// Every agency write of the leader services is fenced: it carries the
// condition that the leader cell holds this master's server ID, which the
// election stores in the local Cluster before any leader service runs. A
// write that fails on it wakes the election at once.
//
// Threads: Run's five tasks, the election thread, and while leading the nine
// leader tasks. Everything public is safe to call from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/client_cache.h"
#include "client/client_rest.h"
#include "client/endpoint.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/task_group.h"
#include "services/cluster/cluster.h"
#include "services/mqueue/mqueue.h"
#include "services/server/unimplemented_api.h"
#include "services/syncmaster/delayed_calls.h"
#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/service_outgoing_api.h"

namespace vivodareze::services::syncmaster {

// Filled by `run master` from its flags. Through the worker configuration it
// embeds it also offers AsMaskedString, Validate and SetDefaults of that.
struct SyncMasterConfig : client::WorkerConfiguration {
  bool DisableTLS = false;
  // Semantic version with the build as metadata; written to the agency.
  std::string ProgramVersion;
  // This master's own URL as other masters and workers reach it; required.
  std::string ServerEndpoint;
  // Public endpoints of all masters of the data center, for peers outside it.
  client::Endpoint MasterEndpoint;
  // Signs the JWTs that masters and workers send to masters; never logged.
  std::string MasterJWTSecret;
  std::string ChannelPrefix;
  Duration WorkerCertValidFor{};
  Duration DirectMQTokenTTL{};
  // The REST server's keyfile (chain and key in PEM); empty: none.
  std::string TLSKeyFile;
  bool IncomingSyncDisallowed = false;
  // Also keeps Run from starting the proxy's master-endpoint refresh.
  bool UseFixedSourceEndpoints = false;
};

struct SyncMasterDependencies {
  std::shared_ptr<logging::Service> LogService;
  std::shared_ptr<cluster::Cluster> Cluster;
  std::shared_ptr<services::mqueue::MessageQueue> LocalMQ;
  // The leader services; any left empty is taken from NewLeaderServices().
  LeaderServices Services;
  // Every wait of the master, and the clock of the contexts given to Run.
  vivodareze::Clock* clock = &RealClock();
};

class SyncMaster final : public ServiceOutgoingAPI,
                         public mqTopicUsageAPI,
                         public taskListenerAPI,
                         public workerListenerAPI,
                         public directMQMasterAPI,
                         public directMQProxyMasterAPI {
 public:
  SyncMaster(const SyncMaster&) = delete;
  SyncMaster& operator=(const SyncMaster&) = delete;
  ~SyncMaster() override;

  // Runs until ctx ends (answering its error) or the start fails.
  Result<void> Run(const Context& ctx);

  // The user-and-password check of the REST server's basic authentication:
  // the cluster's administrator check while this master leads or knows its
  // leader, else 503.
  Result<void> VerifyBasicAuth(const std::string& user, const std::string& password);
  // Called once when the served certificate nears its expiry: a warning only.
  void TLSCertificateExpiresSoon(Time expires);

  // The configured public endpoints when asked for external ones and there
  // are any; else the discovered list (own endpoint included).
  client::Endpoint LocalMasterEndpoints(bool internal) override;
  // The CA certificates of the keyfile in PEM (empty without a keyfile);
  // cached after the first success.
  Result<std::string> CACertificate() override;
  // A new client to this data center's masters, verifying them against
  // CACertificate and signing with the master JWT secret.
  Result<std::shared_ptr<client::API>> CreateMasterClient() override;
  // Asks the task service first, then the synchronization service.
  bool IsTopicInUse(const std::string& topic) override;
  // Returns at once; 1 s later, on a thread of its own, wakes the
  // synchronization loop.
  void TasksCancelledOrStopped() override;
  // Returns at once; 1 s later wakes the task assignment and the
  // synchronization loops.
  void WorkerRegisteredOrUnregistered() override;

  // ---- The master interface (master_api.cpp) ----
  // Each operation passes the leadership gate first: the running leader
  // answers it, another master repeats it on the leader when the request
  // allows forwarding, else answers 503. The endpoint list and the direct
  // queue's fetch and commit are answered by every master.
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<std::vector<client::MasterInfo>> Masters(const Context& ctx) override;
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 uint64_t shard) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) override;
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channelName,
                          server::DirectMQAnswerDone done) override;
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) override;
  Result<void> UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& input) override;
  Result<client::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) override;
  Result<client::TaskInfo> Task(const Context& ctx, const std::string& id) override;
  Result<std::vector<client::TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<client::TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) override;
  Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                             const client::TaskCompletedRequest& info) override;
  Result<client::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<std::vector<client::WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<client::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) override;
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) override;
  // Answered later on the leader (the role check of a new worker) and when
  // passed on to the leader: no thread waits for either.
  void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                           const std::string& hostID, const std::string& dbServerAffinity,
                           server::WorkerRegistrationDone done) override;
  Result<void> UnregisterWorker(const Context& ctx, const std::string& id) override;
  // On a target the local checksum and the source's, in that order; else
  // the local one (checksum_master.cpp).
  Result<client::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  // The synchronization operations (sync_master_sync_ops.cpp): the running
  // leader hands them to the synchronization service.
  Result<client::SyncInfo> Status(const Context& ctx, const client::GetSyncStatusDetails& details) override;
  // A follower answers with the leader's health.
  Result<void> Health(const Context& ctx) override;
  Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                       const client::SynchronizationRequest& input) override;
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& input) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const client::CancelSynchronizationRequest& input) override;
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  Result<client::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& dbName, const std::string& colName,
                                         int64_t shardIndex) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                int64_t shardIndex) override;
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                      int64_t shardIndex) override;
  Result<void> SynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<void> UpdateIncomingSynchronizationStatus(
      const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& updateReq) override;
  // The outgoing operations are ServiceOutgoingAPI's, gated by answerOutgoing
  // below.

  // This data center's databases, collections, shards and views, and on a
  // target also those of its source, the local entry first
  // (datacenters_info.cpp).
  Result<client::DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;

  // The leader checks its token list; another master reads the stored one.
  bool IsDirectMQTokenValid(const Context& ctx, std::string_view token) override;

  // ---- Forwarding to the leader (forwarding.cpp) ----
  // No error: this master is the running leader. Otherwise the 503 that
  // names the reason, and, when asked for and the leader is known, a client
  // to the leader carrying the caller's bearer token (else a master JWT).
  struct [[nodiscard]] Gate {
    std::shared_ptr<client::API> leader;
    Error err;
  };
  Gate assertRunning(const Context& ctx, bool withLeaderClient);
  void logForwardError(const Error& err, const client::API& leader, const std::string& action) {
    logForwardError(masterLog_, err, leader, action);
  }
  static void logForwardError(const log::Logger& log, const Error& err, const client::API& leader,
                              const std::string& action);
  // The direct-queue callers' check: a client certificate where allowed, a
  // valid direct-queue token on the leader (an invalid one fires the
  // synchronization's authentication trigger), any token elsewhere.
  Result<void> checkAuthentication(const Context& ctx, bool isLeader, bool clientCertsAllowed);

  std::optional<std::string> GetShardStateByChannel(const std::string& database, const std::string& collection,
                                                    uint64_t shardIndex, const std::string& channel) override;
  // Read from the agency (certificate only) and kept once found.
  Result<std::string> WorkerCACertificate(const Context& ctx) override;

  const std::string& serverID() const { return serverID_; }
  const SyncMasterConfig& config() const { return config_; }
  bool IsLeaderRunning() const { return isLeaderRunning_.load() == 1; }

  // The two leadership facts: the leader ID the election last read, and the
  // leader's endpoint as this master last read it (empty: unknown).
  std::string getCurrLeaderServerID() const;
  void setCurrLeaderServerID(std::string id);
  std::string getLeaderEndpoint() const;
  void setLeaderEndpoint(std::string endpoint);

 protected:
  // The outgoing operations pass the leadership gate like the others
  // (sync_master_sync_ops.cpp).
  Result<void> answerOutgoing(const Context& ctx, const char* action, const Local& local,
                              const Remote& remote) override;
  Result<client::OutgoingSynchronizationResponse> answerOutgoing(const Context& ctx, const char* action,
                                                                 const LocalRegistration& local,
                                                                 const RemoteRegistration& remote) override;
  SynchronizationServiceAPI& outgoingService() override { return *deps_.Services.synchronization; }

 private:
  friend Result<std::shared_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config);
  SyncMaster(SyncMasterDependencies deps, SyncMasterConfig config, std::string serverID);

  // The leader/follower loop; starts and joins the election thread.
  Result<void> run(const Context& ctx);
  void runLeaderElection(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& leaderChange);
  Result<void> runAsLeader(GaugedLoop& loop, const Context& ctx, trigger::Trigger& resign,
                          trigger::Trigger& leaderChange);
  Result<void> initializeLeaderServices(const Context& ctx);
  Result<void> returnIfLeadershipLost(GaugedLoop& loop, const Context& ctx, trigger::Trigger& leaderChange);
  Result<void> updateProgramVersion(const Context& ctx);
  Result<void> updateMasterEndpointLoop(const Context& ctx);
  Result<void> updateEndpointsLoop(const Context& ctx);

  const SyncMasterConfig config_;
  const SyncMasterDependencies deps_;
  const std::string serverID_;
  log::Logger masterLog_;

  std::atomic<int32_t> isLeaderRunning_{0};
  mutable std::shared_mutex leaderMutex_;
  std::string currLeaderServerID_;

  client::ClientCache clientCache_;

  struct {
    mutable std::shared_mutex mutex;
    client::Endpoint endpoint;
    std::string currentLeaderEndpoint;
  } localMasters_;

  struct {
    std::mutex mutex;
    std::string caCertificate;
  } caCertificate_;

  struct {
    std::mutex mutex;
    std::string certificate;
  } workerCACertificate_;

  // The forwarding shape: local() on the running leader, remote() on the
  // leader's master interface when forwarding is possible, else the gate's
  // error. authenticate (optional) runs first with whether this master leads.
  template <class T>
  Result<T> forward(const Context& ctx, const char* action, const std::function<Result<T>()>& local,
                    const std::function<Result<T>(client::MasterAPI&)>& remote,
                    const std::function<Result<void>(bool isLeader)>& authenticate = {});

  // The frame of the three checksum operations.
  struct checksumKind;
  Result<client::ChecksumSynchronizationResponse> checksums(
      const Context& ctx, const checksumKind& kind, const std::string& dbName, const std::string& name,
      const client::ChecksumSynchronizationRequestOptions& options,
      const std::function<Result<client::ChecksumSynchronizationResponse>(client::MasterAPI&, const Context&)>& remote,
      const std::function<Result<void>(const Context&, const std::string& localName,
                                       client::ChecksumSynchronizationResponse& answer)>& local);

  // Last, so that its threads end before anything they use goes.
  DelayedCalls listenerCalls_;
};

template <class T>
inline Result<T> SyncMaster::forward(const Context& ctx, const char* action, const std::function<Result<T>()>& local,
                              const std::function<Result<T>(client::MasterAPI&)>& remote,
                              const std::function<Result<void>(bool isLeader)>& authenticate) {
  Gate gate = assertRunning(ctx, true);
  if (authenticate) {
    if (auto r = authenticate(!gate.err); !r) return Failure(r.error());
  }
  if (!gate.err) return local();
  if (!gate.leader) return Failure(gate.err);
  Result<T> answer = remote(gate.leader->Master());
  logForwardError(answer ? Error() : answer.error(), *gate.leader, action);
  return answer;
}

// Checks the configuration ("Server endpoints not set", then the endpoint
// and worker configuration checks), computes the server ID and sets it as
// the Cluster's agency client ID. Starts nothing.
Result<std::shared_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config);

// The lower-case hex form of the first 16 bytes of SHA-256(endpoint "/" hostID).
std::string ComputeServerID(const std::string& endpoint, const std::string& hostID);

}  // namespace vivodareze::services::syncmaster
