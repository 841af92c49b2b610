// The synchronization half of the sync master: owns the in-memory
// synchronization state, changes it only through updateState (a private
// copy, the difference written to the agency, then the copy swapped in), and
// on the leader runs the synchronization loop, which every 5 s or when its
// trigger group fires adds the named update loops the state calls for.
//
// Locks, always in this order: persistenceMutex_ (held by updateState across
// its agency write) before mutex_ (the reader/writer lock over the state,
// held only while copying or swapping; no agency call is made under it).
//
// The in-memory version rises by one on every swap, also when the change
// produced no agency write (a worker's report, a token expiry), so a
// concurrent update that copied the state earlier always notices and redoes
// its step on the newer copy instead of putting older values back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/client_cache.h"
#include "client/client_rest.h"
#include "client/sync_records.h"
#include "pkg/loops/update_loop.h"
#include "pkg/loops/update_loop_group.h"
#include "pkg/sorveldb/agency_write.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "services/syncmaster/barrier_evidence.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/agency/agency.h"
#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/outgoing_server_mode.h"
#include "services/syncmaster/sync_persistence.h"
#include "services/syncmaster/sync_state.h"

namespace vivodareze::services::syncmaster {

// The passes of the update loops. Each is filled in by the part of the
// service that does that work; a pass left empty does nothing and succeeds.
struct syncLoopPasses {
  using Pass = std::function<Result<void>(const Context& ctx)>;
  using TargetPass = std::function<Result<void>(const Context& ctx, const OutgoingSynchronizationState& target)>;
  // A shard pass answers its own next delay (0: the loop's growing delay).
  using IncomingShardPass = std::function<Result<Duration>(const Context& ctx, const ShardSynchronizationState& shard,
                                                           int failures)>;
  using OutgoingShardPass = std::function<Result<Duration>(const Context& ctx, const std::string& targetID,
                                                           const ShardSynchronizationState& shard)>;

  Pass incoming;
  Pass incomingTLSExpiration;
  Pass incomingSourceMasterEndpoints;
  Pass incomingSourceMQToken;
  Pass incomingMetrics;
  Pass outgoingMetrics;
  IncomingShardPass incomingShard;
  TargetPass outgoing;
  TargetPass outgoingMQToken;
  OutgoingShardPass outgoingShard;
};

// The source's name of a target-side collection ("_jobsbackup" is "_jobs",
// "_queuesbackup" is "_queues"); other names are the same on both sides.
std::string SourceSideCollectionName(const std::string& collection);

class synchronizationService final : public SynchronizationServiceAPI, public sorveldb::AgencyMetricsNotifier {
 public:
  synchronizationService();
  ~synchronizationService() override;

  // Takes the configuration, makes a new run-token pool and loop group for
  // this leadership term, and loads the state (retried for 60 s).
  Result<void> Initialize(const Context& ctx, logging::Service& logs,
                          const synchronizationServiceConfig& config) override;
  void SetDBServer(cluster::DBServerController* dbservers) override;
  // Until ctx ends.
  void RunSynchronizationLoop(const Context& ctx) override;
  void RunUpdateMQConfig(const Context& ctx) override;
  bool IsTopicInUse(const std::string& topic) override;
  Result<client::MessageQueueConfig> RemoteMessageQueueConfig(const Context& ctx,
                                                              const std::string& targetID) override;
  void FireUpdate() override { TriggerUpdate(); }
  void FireAuthenticationTrigger() override { authTrigger_.Fire(); }
  // The found shard's status as stored (see the lookup below).
  std::optional<std::string> GetShardStateByChannel(const std::string& database, const std::string& collection,
                                                    uint64_t shardIndex, const std::string& channel) override;
  // Wakes the synchronization loop and every update loop.
  void TriggerUpdate() { updateTrigger_.Fire(); }
  // A trigger fired with every TriggerUpdate from now on.
  std::shared_ptr<trigger::Trigger> WatchUpdates() { return updateTrigger_.Add(); }
  Counts CountShardsAndTargets() override;
  int IncomingShardCount() override { return CountShardsAndTargets().incomingShards; }
  // The checksum operations of a target reach the source through it.
  Result<std::shared_ptr<client::API>> CreateIncomingMasterClient() override { return createIncomingMasterClient(); }

  // "short" leaves out the shard lists; any other value gives them.
  client::SyncInfo Status(const client::GetSyncStatusDetails& details) override;
  // 412 "Incoming status: %s" or "Outgoing status for %s: %s" unless the
  // incoming side is inactive or running and every target runs.
  Result<void> Health(const Context& ctx) override;
  // The incoming shard when its control channel is the channel, else the
  // first target's shard whose data channel is; the side must be active.
  std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string& channel,
                                                                  const std::string& database,
                                                                  const std::string& collection,
                                                                  uint64_t shardIndex);

  // ---- Incoming shards (shard_control.cpp) ----
  // New channels for the shard, the source told to use them, and a shard in
  // "failed", "initial-sync" or "running" set back to "initializing".
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& database,
                                         const std::string& collection, int64_t shardIndex) override;
  // Adds the shard with new channels unless it has a record (412 while the
  // incoming side is not active).
  Result<void> SynchronizeShard(const Context& ctx, const std::string& database, const std::string& collection,
                                int64_t shardIndex) override;
  // 404 for an unknown shard.
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& database,
                                      const std::string& collection, int64_t shardIndex) override;
  Result<void> UpdateIncomingSynchronizationStatus(const Context& ctx,
                                                   const client::UpdateIncomingSynchronizationStatusRequest& request) override;
  // Workers' reports; a bad entry refuses the whole batch.
  Result<void> SynchronizeShardStatus(const Context& ctx,
                                      const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  void updateIncomingSynchronizationMetrics();

  // ---- The incoming synchronization (incoming_control.cpp) ----
  // IncomingPrecondition fails with its message; it is checked on the held
  // state under the read lock.
  using CancellationProgress = std::function<void(const Error& err, const std::string& message)>;

  // Configures this data center as the target of the request's source;
  // ownMasters reaches this data center's own masters.
  Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& request, client::API& ownMasters) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                                      const client::CancelSynchronizationRequest& request) override;
  // Until both sides read inactive; 408 after timeout.
  Result<void> waitForCancellation(const Context& ctx, client::API& source, Duration timeout,
                                   const CancellationProgress& progress);
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  BarrierStatusResult GetSynchronizationBarrierStatus(const Context& ctx) override;
  // The operation on a client of the source's masters (endpoints refreshed
  // first), after the precondition (412 when it fails).
  Result<void> runIncomingOperation(const Context& ctx, const IncomingOperation& operation,
                                    const IncomingPrecondition& precondition = {}) override;

  // ---- Queue configurations and tokens (mq_config.cpp) ----
  Result<client::MessageQueueConfig> getMessageQueueConfig(const std::string& targetID);
  // A source's token pushed by one of this data center's targets (404 for an
  // unknown target).
  Result<void> UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& request) override;
  // Renews the source's token when due; a 401 recreates both directions.
  Result<void> updateIncomingSynchronizationDirectMQToken(const Context& ctx);
  Result<void> changeIncomingToken(const Context& ctx, const std::string& token, Duration ttl);
  // Renews a target's token when due; a refusal is only reported.
  Result<void> updateOutgoingSynchronizationDirectMQToken(const Context& ctx, const OutgoingSynchronizationState& target);
  // The source's configuration fetched anew when forced or expired, and this
  // data center's own token pushed when its in-memory expiry passed; only
  // while the incoming status is "initial-sync" or "running".
  Result<void> recreateTokens(const Context& ctx, bool force);
  Result<void> createRemoteMQConfig(const Context& ctx, client::API& source);
  Result<void> updateIncomingSynchronizationMasterEndpoint(const Context& ctx);
  // The gauge of whole days until the client certificate towards the source expires.
  void updateIncomingSynchronizationTLSExpiration(const Context& ctx);

  // ---- Compatibility (compatibility.cpp) ----
  // This data center described for a peer; ownMasters lists its masters.
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx, client::API& ownMasters) override;
  // The request's source compared with this data center (503 when the
  // source cannot be reached).
  Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx, const client::SynchronizationRequest& request,
                                                       client::API& ownMasters) override;
  Result<client::SyncCompatibility> checkCompatibility(const Context& ctx, client::API& source,
                                                       client::API& ownMasters);

  // ---- Outgoing side, the source's answers to its targets (outgoing_control.cpp) ----
  // Records a new target in "initializing" (a known one stays as it is) and
  // answers this data center's queue configuration.
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& request) override;
  // 404 for an unknown target.
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& targetID,
                                             const ServerMode& serverMode) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& targetID) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& targetID) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& targetID, const std::string& database,
                                        const std::string& collection, int64_t shardIndex,
                                        const std::string& controlChannel, const std::string& dataChannel) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& targetID,
                                              const std::string& database, const std::string& collection,
                                              int64_t shardIndex) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& targetID,
                                                 const std::string& database, const std::string& collection,
                                                 int64_t shardIndex, const std::string& newControlChannel,
                                                 const std::string& newDataChannel) override;
  // Workers' reports; a bad entry refuses the whole batch.
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;

  // ---- Outgoing loop passes (outgoing_loops.cpp) ----
  Result<void> updateOutgoingSynchronizationTasks(const Context& ctx, const OutgoingSynchronizationState& target);
  Result<Duration> updateOutgoingSynchronizationShardTasks(const Context& ctx, const std::string& targetID,
                                                           const ShardSynchronizationState& shard);
  // Sets both per-status gauges of the outgoing side for every status.
  void updateOutgoingSynchronizationMetrics();

  // ---- Incoming loop passes (incoming_pass.cpp) ----
  Result<void> updateIncomingSynchronizationTasks(const Context& ctx);
  Result<Duration> updateIncomingSynchronizationShardTasks(const Context& ctx, int recentErrors,
                                                           const ShardSynchronizationState& shard);

  // Compare-and-set of the incoming status (412 when it moved on).
  Result<void> changeIncomingStatus(const Context& ctx, const client::SyncStatus& oldStatus,
                                    const client::SyncStatus& newStatus, const std::string& reason);
  Result<std::shared_ptr<client::API>> createIncomingMasterClient();
  std::optional<OutgoingSynchronizationState> cloneOutgoingTarget(const std::string& targetID);
  // Only while the side's status is active.
  std::optional<ShardSynchronizationState> getIncomingShardState(const ShardKey& key);
  std::optional<ShardSynchronizationState> getOutgoingShardState(const std::string& targetID, const ShardKey& key);

  // The one way to change the state (see sync_persistence.h). A server-mode
  // switch the step asks for (mode, when given) is made under the
  // persistence mutex before the write (see outgoing_server_mode.h).
  Result<void> updateState(const Context& ctx, bool incoming, const UpdateStateFunc& update,
                           serverModeSwitch* mode = nullptr);
  // A deep copy of the held state, version included.
  SynchronizationState CloneState();
  // Sets the in-memory expiry of the token this data center gave the source.
  // Between updates and with a new version, so that an update that copied
  // the state before cannot put the older expiry back.
  void setIncomingTokenExpiration(const ClientTokenExpiration& expiry);

  Result<SynchronizationState> loadSynchronizationState(const Context& ctx);
  Result<void> convertSynchronizationStateFromV1ToV2(const Context& ctx, quorvex::agency::Agency& agency);

  // The service's side of the counted agency writes.
  void NotifyGetAgencyError() override;
  std::string NotifyWriteAgency(const Error& err) override;

  // The loop passes; set by the parts of the service (tests replace some).
  void SetLoopPasses(syncLoopPasses passes);
  // Whether an update loop with this key runs now.
  bool UpdateLoopExists(const std::string& key);
  // Called by updateState between the first run of a step and the wait for
  // the persistence mutex: tests hold a request there to order two of them.
  // Set only while no update runs.
  void SetBeforePersisting(std::function<void()> hook) { beforePersisting_ = std::move(hook); }

 private:
  Result<void> updateAgencySynchronizationState(const Context& ctx, const sorveldb::KeyChanges& changes);
  Result<void> writeState(const Context& ctx, const sorveldb::KeyChanges& changes);
  Result<void> convertIncoming(const Context& ctx, quorvex::agency::Agency& agency, const log::Logger& log,
                               sorveldb::KeyChanges& changes);
  Result<void> convertOutgoing(const Context& ctx, quorvex::agency::Agency& agency, const log::Logger& log,
                               sorveldb::KeyChanges& changes);

  // ---- The incoming passes' steps, in their order (incoming_pass.cpp) ----
  // What the source told in one attempt of the "initializing" pass.
  struct incomingSourceInfo;
  Result<void> initializeIncoming(const Context& ctx, const client::SyncStatus& status, const std::string& clusterID,
                                  const log::Logger& log);
  Result<incomingSourceInfo> reachIncomingSource(const Context& ctx, client::API& source, const log::Logger& log);
  Result<void> saveIncomingSource(const Context& ctx, client::API& source, const incomingSourceInfo& info,
                                  const log::Logger& log);
  // The local cluster takes the source's data only.
  Result<void> prepareIncomingCluster(const Context& ctx, const log::Logger& log);
  // The data channel of the assigned receive-inventory task, registered
  // first when there is none; nothing while it is not assigned.
  Result<std::optional<std::string>> receiveInventoryChannel(const Context& ctx, const log::Logger& log);
  Result<void> registerWithSource(const Context& ctx, client::API& source, const std::string& clusterID,
                                  const std::string& inventory);
  Result<void> cancelIncoming(const Context& ctx, const std::string& clusterID,
                              const SynchronizationStateCancellation& cancellation, const log::Logger& log);
  Result<void> cancelAtSource(const Context& ctx, client::API& source, const std::string& clusterID,
                              const SynchronizationStateCancellation& cancellation, const log::Logger& log);
  // True when no task of the incoming side is left.
  Result<bool> cancelIncomingTasks(const Context& ctx, const log::Logger& log);
  Result<void> confirmSourceStopped(const Context& ctx, client::API& source, const std::string& clusterID);
  // The local cluster back to normal operation, in the mode the cancellation asked for.
  Result<void> restoreIncomingCluster(const Context& ctx, const ServerMode& targetMode, const log::Logger& log);
  Result<void> clearIncomingState(const Context& ctx, bool aborted, const log::Logger& log);
  // What the steps of one shard pass share.
  struct incomingShardPass;
  Result<Duration> cancelIncomingShard(const incomingShardPass& pass);
  Result<Duration> runIncomingShard(incomingShardPass& pass);
  // The reset's tasks cancelled (the pass then ends with the delay) or its
  // flag cleared (the pass goes on: none).
  Result<std::optional<Duration>> resetIncomingShard(const incomingShardPass& pass);
  Result<void> startSendingShard(const incomingShardPass& pass);
  // Changes the stored shard when its status is still the pass's.
  Result<void> updateIncomingShard(const incomingShardPass& pass,
                                   const std::function<void(ShardSynchronizationState&)>& change);

  Result<void> changeSourceBarrier(const Context& ctx, bool create);
  // Takes (create) or releases a target's barrier on this, the source side.
  Result<void> changeOutgoingBarrier(const Context& ctx, const std::string& targetID, bool create);
  // The made client with its endpoints refreshed; each failure logged.
  Result<std::shared_ptr<client::API>> sourceClientReady(const Context& ctx, Result<std::shared_ptr<client::API>> source,
                                                         const log::Logger& log);
  // A data channel (target prefix) and a control channel (source prefix).
  Result<client::Channels> createShardChannels(const Context& ctx, const log::Logger& log);

  void addUpdateLoops(const Context& ctx, const SynchronizationState& state, const log::Logger& log);
  void addLoop(const Context& ctx, const std::string& key, loops::RunOnceFunc pass);
  // A fresh group of update loops; the loops of the one it replaces are
  // cancelled and joined before it returns.
  void replaceUpdateLoops();
  // The pass as set now (passes are looked up at each run).
  template <class P>
  P loopPass(P syncLoopPasses::*which);
  loops::RunOnceFunc taskLoop(syncLoopPasses::Pass syncLoopPasses::*which, Duration failureDelay,
                              const char* failureMessage);
  // Works at most once a minute; answers idleDelay when it did not work.
  loops::RunOnceFunc guardedLoop(syncLoopPasses::Pass syncLoopPasses::*which, Duration idleDelay,
                                 Duration successDelay, Duration failureDelay, const char* failureMessage);
  loops::RunOnceFunc incomingShardLoop(const ShardKey& key);
  loops::RunOnceFunc outgoingLoop(const std::string& targetID);
  loops::RunOnceFunc outgoingMQTokenLoop(const std::string& targetID);
  loops::RunOnceFunc outgoingShardLoop(const std::string& targetID, const ShardKey& key);
  Clock& clock() const { return *clock_; }
  // The loop passes this service does itself.
  void setOwnLoopPasses();

  // Set once per leadership term by Initialize, read-only afterwards.
  synchronizationServiceConfig config_;
  Clock* clock_ = &RealClock();
  log::Logger syncLog_;

  mutable std::shared_mutex mutex_;
  std::mutex persistenceMutex_;
  std::function<void()> beforePersisting_;
  SynchronizationState state_;
  // From when on the incoming shards' in-sync counts for the barrier.
  barrierEvidence barrierEvidence_;

  trigger::TriggerGroup updateTrigger_;
  // Fired by the leader's authentication check on an unknown bearer token.
  trigger::Trigger authTrigger_;
  Time agencyTimeStart_{};

  std::mutex loopsMutex_;
  syncLoopPasses passes_;
  std::unique_ptr<loops::UpdateLoopGroup> updateLoops_;

  std::atomic<cluster::DBServerController*> DBServer_{nullptr};
};

}  // namespace vivodareze::services::syncmaster
