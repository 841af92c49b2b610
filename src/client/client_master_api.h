// The operations a caller invokes on the sync masters of a data center.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/endpoint.h"
#include "client/internal_records.h"
#include "client/sync_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::client {

// Each operation returns its outcome in a Result; only RegisterWorkerAsync hands it to a callback
// instead. VivodaRezeClient carries them out as HTTP requests. Several exist for both directions
// of synchronization, and where an Outgoing form takes a remoteID, it tells which outgoing
// synchronization is meant.
class MasterAPI {
 public:
  // Lets an implementation be destroyed through a MasterAPI pointer.
  virtual ~MasterAPI() = default;

  // serverMode is passed to the master as given, without a check in the REST client.
  virtual Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                     const std::string& serverMode) = 0;
  virtual Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  // shardIndex goes out as given; the REST client checks no range.
  virtual Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                      const std::string& dbName, const std::string& colName,
                                                      int shardIndex) = 0;
  // Unlike CancelOutgoingSynchronization, this takes its options in a request record, and the
  // master answers with a record rather than with plain success.
  virtual Result<CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                                      const CancelSynchronizationRequest& input) = 0;
  // Takes back what CreateSynchronizationBarrier set up; the REST client uses one path for both
  // and for GetSynchronizationBarrierStatus.
  virtual Result<void> CancelSynchronizationBarrier(const Context& ctx) = 0;
  virtual Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                              const std::string& colName, int shardIndex) = 0;
  virtual Result<std::string> ChannelPrefix(const Context& ctx) = 0;
  // Takes the same request record as Synchronize, so a synchronization can be checked with exactly
  // the input it would be started with.
  virtual Result<SyncCompatibility> CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) = 0;
  // The token to clone is an argument of its own; it is not taken from the credentials of the
  // client making the call.
  virtual Result<DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) = 0;
  virtual Result<WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) = 0;
  // The endpoints in the result may be the client's own: a REST client with fixed endpoints
  // replaces the ones the master sent.
  virtual Result<MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  virtual Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  virtual Result<void> CreateSynchronizationBarrier(const Context& ctx) = 0;
  // Of the three checksum operations this one covers a collection's indexes and so takes no shard
  // index; the shard form needs one, and the view form takes a view name in place of the
  // collection.
  virtual Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int shardIndex,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ClusterConfiguration> GetClusterConfiguration(const Context& ctx) = 0;
  virtual Result<DataCentersResponse> GetDataCentersInfo(const Context& ctx) = 0;
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) = 0;
  // shard counts only when both db and col are given: with either empty, the REST client leaves
  // all three out and asks for the channel alone.
  virtual Result<DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 unsigned shard) = 0;
  // Asks every master at once; the first final answer wins.
  virtual Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) = 0;
  // Returns an endpoint list as GetEndpoints does, but the REST client does not ask for concurrent
  // sending here.
  virtual Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) = 0;
  virtual Result<MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) = 0;
  virtual Result<SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) = 0;
  virtual Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) = 0;
  virtual Result<std::vector<MasterInfo>> Masters(const Context& ctx) = 0;
  // Unlike ResetShardSynchronization, this names the new control and data channels. Both are
  // strings side by side, so the compiler will not notice when they are swapped.
  virtual Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                         const std::string& dbName, const std::string& colName,
                                                         int shardIndex, const std::string& newControlChannel,
                                                         const std::string& newDataChannel) = 0;
  virtual Result<OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const OutgoingSynchronizationRequest& input) = 0;
  virtual Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                const std::string& dbName, const std::string& colName,
                                                int shardIndex, const OutgoingSynchronizeShardRequest& input) = 0;
  // One call can carry the reports of many shards, so the shards are named in the entries and not
  // in arguments.
  virtual Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<SynchronizationShardStatusRequestEntry>& entries) = 0;
  virtual Result<WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) = 0;
  // The same call, its answer handed to done once, later (as
  // API::RoleAsync): a master that passes a registration on to its leader
  // holds no thread while the leader checks the worker. This default waits
  // for RegisterWorker on the calling thread.
  virtual void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                   const std::string& hostID, const std::string& dbServerAffinity,
                                   std::function<void(Result<WorkerRegistrationResponse>)> done) {
    // done runs here before RegisterWorkerAsync returns, so a caller must not hold a lock that
    // done takes.
    done(RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity));
  }
  virtual Result<WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<WorkerRegistration>> RegisteredWorkers(const Context& ctx) = 0;
  virtual Result<DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<void> ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                 const std::string& colName, int shardIndex) = 0;
  // Sets the value that GetMessageTimeout reads; both use the same record on the same path.
  virtual Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
  virtual Result<SyncInfo> Status(const Context& ctx, GetSyncStatusDetails details) = 0;
  virtual Result<void> Synchronize(const Context& ctx, const SynchronizationRequest& input) = 0;
  // Names only the shard; the outgoing form also carries a record with the control and data
  // channels.
  virtual Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                        int shardIndex) = 0;
  virtual Result<void> SynchronizeShardStatus(const Context& ctx,
                                              const std::vector<SynchronizationShardStatusRequestEntry>& entries) = 0;
  virtual Result<TaskInfo> Task(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                                     const TaskCompletedRequest& info) = 0;
  virtual Result<std::vector<TaskInfo>> Tasks(const Context& ctx) = 0;
  virtual Result<std::vector<TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) = 0;
  // id is the worker's ID as RegisteredWorker takes it, not its endpoint.
  virtual Result<void> UnregisterWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> UpdateIncomingSynchronizationStatus(const Context& ctx,
                                                           const UpdateIncomingSynchronizationStatusRequest& updateReq) = 0;
  // With the REST client this succeeds only if the answer decodes as well, though nothing of it is
  // returned.
  virtual Result<void> UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) = 0;
};

}  // namespace vivodareze::client
