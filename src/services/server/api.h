// The operations the REST server calls behind its routes. The sync master
// implements MasterAPI and the sync worker WorkerAPI; the route handlers of
// each call exactly one operation per request, with the request's context
// (which carries what the wrappers learned about the caller).
//
// Every operation returns the route's result or a status error whose code
// the server answers (client/status_error.h); errors without a status are
// answered 500, an expired deadline 408.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_worker_api.h"
#include "client/endpoint.h"
#include "client/internal_records.h"
#include "client/sync_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::services::server {

// One message of a direct-queue fetch: its offset and its bytes, which are
// JSON already. The bytes are shared with the queue that holds them and
// written into the answer as they are, so a fetch of many megabytes copies
// nothing on its way out.
struct DirectMQMessage {
  int64_t Offset = 0;
  std::shared_ptr<const std::string> Message;
};

// Takes a fetch's answer, once.
using DirectMQFetchDone = std::function<void(Result<std::vector<DirectMQMessage>>)>;
// Takes a fetch's answer as the body the route sends, once, with what must
// live as long as the body's bytes do.
using DirectMQAnswerDone = std::function<void(Result<client::PassedBody>)>;

// The body of a fetch's answer, {"messages":[{"offset":N,"message":<bytes>},
// ...]} and a newline, or "{}" and a newline for no messages; sent as
// "application/json". Workers and masters write it with this one function,
// so that a master passes a worker's answer on as it came.
std::string DirectMQFetchBody(const std::vector<DirectMQMessage>& messages);

// Takes a worker registration's answer, once.
using WorkerRegistrationDone = std::function<void(Result<client::WorkerRegistrationResponse>)>;

// The direct queue's fetch and commit, served by a worker for the channels
// its tasks publish into and by a master, which passes them on to the
// worker that runs the channel's task.
class InternalDirectMQAPI {
 public:
  virtual ~InternalDirectMQAPI() = default;
  virtual Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) = 0;
  // At least one message on success; a wait that sees none ends with the
  // context's deadline (408).
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) = 0;
  // The same fetch, its answer handed to done once, from whichever thread
  // has it: before this returns when it is at hand, else later (a publish,
  // the hold's end, the context's end), so that a long poll holds no thread
  // meanwhile. done must be quick and must not wait: it may run while the
  // completing thread holds the lock of the context's end. This default
  // waits for GetDirectMQMessages on the calling thread.
  virtual void HoldDirectMQMessages(const Context& ctx, const std::string& channelName, DirectMQFetchDone done) {
    done(GetDirectMQMessages(ctx, channelName));
  }
  // The same fetch, answered as the route's body: what the route sends.
  // A master passes the worker's answer on as the worker wrote it, unread
  // (the reader in the other data center judges it). This default writes
  // the messages of HoldDirectMQMessages with DirectMQFetchBody.
  virtual void HoldDirectMQAnswer(const Context& ctx, const std::string& channelName, DirectMQAnswerDone done) {
    HoldDirectMQMessages(ctx, channelName, [done = std::move(done)](Result<std::vector<DirectMQMessage>> got) {
      if (!got) return done(Failure(got.error()));
      done(client::PassedBody{DirectMQFetchBody(*got), nullptr});
    });
  }
};

// The master's operations, in the order of their names. Shard indexes are
// passed as parsed from the path (a negative one too).
class MasterAPI : public InternalDirectMQAPI {
 public:
  virtual Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                     const quorvex::v2::sorveldb::shared::ServerMode& serverMode) = 0;
  virtual Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  virtual Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                      const std::string& dbName, const std::string& colName,
                                                      int64_t shardIndex) = 0;
  virtual Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const client::CancelSynchronizationRequest& input) = 0;
  virtual Result<void> CancelSynchronizationBarrier(const Context& ctx) = 0;
  virtual Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                              const std::string& colName, int64_t shardIndex) = 0;
  virtual Result<std::string> ChannelPrefix(const Context& ctx) = 0;
  virtual Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                               const client::SynchronizationRequest& input) = 0;
  virtual Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) = 0;
  // CommitDirectMQMessage: see InternalDirectMQAPI.
  virtual Result<client::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) = 0;
  virtual Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  virtual Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  virtual Result<void> CreateSynchronizationBarrier(const Context& ctx) = 0;
  virtual Result<client::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const client::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<client::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const client::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<client::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const client::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) = 0;
  virtual Result<client::DataCentersResponse> GetDataCentersInfo(const Context& ctx) = 0;
  // GetDirectMQMessages: see InternalDirectMQAPI.
  virtual Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx,
                                                                         const std::string& channelName,
                                                                         const std::string& db,
                                                                         const std::string& col, uint64_t shard) = 0;
  virtual Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) = 0;
  // An empty list when no leader is known.
  virtual Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) = 0;
  virtual Result<client::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) = 0;
  virtual Result<client::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) = 0;
  // No error while the master serves and its synchronization is healthy;
  // otherwise a status error (503 not ready, 412 unhealthy synchronization).
  virtual Result<void> Health(const Context& ctx) = 0;
  virtual Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) = 0;
  virtual Result<std::vector<client::MasterInfo>> Masters(const Context& ctx) = 0;
  virtual Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                         const std::string& dbName, const std::string& colName,
                                                         int64_t shardIndex, const std::string& newControlChannel,
                                                         const std::string& newDataChannel) = 0;
  virtual Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& input) = 0;
  virtual Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                const std::string& dbName, const std::string& colName,
                                                int64_t shardIndex,
                                                const client::OutgoingSynchronizeShardRequest& input) = 0;
  virtual Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) = 0;
  virtual Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& hostID,
                                                                    const std::string& dbServerAffinity) = 0;
  // The same registration, its answer handed to done once, from whichever
  // thread has it: the check of a new worker's role waits for the worker
  // (up to a minute when it does not answer), and no thread waits with it.
  // done must be quick and must not wait. This default waits for
  // RegisterWorker on the calling thread.
  virtual void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                   const std::string& hostID, const std::string& dbServerAffinity,
                                   WorkerRegistrationDone done) {
    done(RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity));
  }
  virtual Result<client::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<client::WorkerRegistration>> RegisteredWorkers(const Context& ctx) = 0;
  virtual Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<void> ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                 const std::string& colName, int64_t shardIndex) = 0;
  virtual Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
  virtual Result<client::SyncInfo> Status(const Context& ctx, const client::GetSyncStatusDetails& details) = 0;
  virtual Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& input) = 0;
  virtual Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                        int64_t shardIndex) = 0;
  virtual Result<void> SynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) = 0;
  virtual Result<client::TaskInfo> Task(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                                     const client::TaskCompletedRequest& info) = 0;
  virtual Result<std::vector<client::TaskInfo>> Tasks(const Context& ctx) = 0;
  virtual Result<std::vector<client::TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) = 0;
  virtual Result<void> UnregisterWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> UpdateIncomingSynchronizationStatus(
      const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& updateReq) = 0;
  virtual Result<void> UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& input) = 0;

  // Whether a direct-queue token is one the masters of this data center
  // issued and that has not expired. The leader checks its own list; a
  // follower asks the leader or reads the stored list, never its memory
  // alone; such a question to the leader is bounded by a short deadline of
  // its own, since it runs before the route's handler. The routes of the
  // master endpoints and the master list admit a direct-queue reader by it.
  virtual bool IsDirectMQTokenValid(const Context& ctx, std::string_view token) = 0;
};

// The worker's operations, in the order of their names.
class WorkerAPI : public InternalDirectMQAPI {
 public:
  // CommitDirectMQMessage: see InternalDirectMQAPI.
  // Takes a changed JWT secret of the worker's cluster; an empty one is
  // refused with 400 and the old secret kept.
  virtual Result<void> Configure(const Context& ctx, const std::string& jwtSecret) = 0;
  // GetDirectMQMessages: see InternalDirectMQAPI.
  // No error while the worker runs; 503 "worker not in running phase" before.
  virtual Result<void> Health(const Context& ctx) = 0;
  // Whether the token is the one the worker holds for the channel; false
  // while the worker is not running.
  virtual bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) = 0;
  virtual Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channelName,
                                             const std::string& token, Duration tokenTTL) = 0;
  // The same task ID again is answered without error and changes nothing.
  virtual Result<void> StartTask(const Context& ctx, const client::StartTaskRequest& data) = 0;
  // 404 for a task the worker does not run.
  virtual Result<void> StopTask(const Context& ctx, const std::string& taskID) = 0;
};

}  // namespace vivodareze::services::server
