// Recording stand-ins for the master and the worker behind the REST server.
//
// Every operation appends one line to the call log: its name and its
// arguments joined by "|" (records as JSON, durations in nanoseconds), and
// answers a fixed result or the error set for it. A master's results are
// kept as the JSON body that the operation's route answers (wrapped in the
// route's one-key record where the route wraps it), so a test can compare
// the answer on the wire with LastAnswer.
//
// The worker keeps a little real state where the routes' promises depend on
// it: started tasks by ID (the same ID again changes nothing; stopping an
// unknown ID is 404), queued direct-queue messages (a fetch with none ends
// with the context's deadline error) and the tokens of its channels.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/api.h"

namespace vivodareze::services::server::testing {

// The call log and the failures the stand-ins share.
class Recorder {
 public:
  std::vector<std::string> Calls() const;
  // The last call's line; "" when there was none.
  std::string LastCall() const;
  void ClearCalls();
  // Makes the operation fail with the error; "*" makes every operation fail.
  void Fail(std::string operation, Error err);
  void ClearFailures();

 protected:
  // Logs the call; the error set for the operation, if any.
  Result<void> enter(std::string_view operation, std::string line);

  mutable std::mutex mu_;

 private:
  std::vector<std::string> calls_;
  std::map<std::string, Error, std::less<>> failures_;
};

class RecordingMaster : public MasterAPI, public Recorder {
 public:
  // Every operation with a result starts with a non-empty answer.
  RecordingMaster();

  // The body the operation's route answers on success (compact JSON).
  void SetAnswer(std::string operation, std::string json);
  // The canonical JSON of the last answer handed out (wrapped like the
  // route's answer); "" after an operation without a result.
  std::string LastAnswer() const;
  // Tokens that IsDirectMQTokenValid accepts.
  void AcceptToken(std::string token);
  // What GetDirectMQMessages answers.
  void SetMessages(std::vector<DirectMQMessage> messages);

  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                           const std::string& channelName) override;
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                             const quorvex::v2::sorveldb::shared::ServerMode& serverMode) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                              const std::string& dbName, const std::string& colName,
                                              int64_t shardIndex) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const client::CancelSynchronizationRequest& input) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                      int64_t shardIndex) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                       const client::SynchronizationRequest& input) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<client::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const client::ChecksumSynchronizationRequestOptions& options) override;
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<client::DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 uint64_t shard) override;
  Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<client::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<client::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<void> Health(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  Result<std::vector<client::MasterInfo>> Masters(const Context& ctx) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                 const std::string& dbName, const std::string& colName,
                                                 int64_t shardIndex, const std::string& newControlChannel,
                                                 const std::string& newDataChannel) override;
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& input) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID, const std::string& dbName,
                                        const std::string& colName, int64_t shardIndex,
                                        const client::OutgoingSynchronizeShardRequest& input) override;
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) override;
  Result<client::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) override;
  Result<std::vector<client::WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& dbName, const std::string& colName,
                                         int64_t shardIndex) override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) override;
  Result<client::SyncInfo> Status(const Context& ctx, const client::GetSyncStatusDetails& details) override;
  Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& input) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                int64_t shardIndex) override;
  Result<void> SynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<client::TaskInfo> Task(const Context& ctx, const std::string& id) override;
  Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                             const client::TaskCompletedRequest& info) override;
  Result<std::vector<client::TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<client::TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) override;
  Result<void> UnregisterWorker(const Context& ctx, const std::string& id) override;
  Result<void> UpdateIncomingSynchronizationStatus(
      const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& updateReq) override;
  Result<void> UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& input) override;
  bool IsDirectMQTokenValid(const Context& ctx, std::string_view token) override;

 private:
  // Logs the call and answers the operation's record (decoded from its
  // answer), or the error set for it.
  template <class T>
  Result<T> reply(std::string_view operation, std::string line);
  Result<void> replyEmpty(std::string_view operation, std::string line);

  std::map<std::string, std::string, std::less<>> answers_;
  std::string last_answer_;
  std::set<std::string, std::less<>> tokens_;
  std::vector<DirectMQMessage> messages_;
};

class RecordingWorker : public WorkerAPI, public Recorder {
 public:
  // The token the worker holds for a channel.
  void SetChannelToken(std::string channel, std::string token);
  // Queues a message for the next fetch of the channel.
  void Publish(std::string channel, int64_t offset, std::string json);
  // The IDs of the tasks started and not stopped.
  std::set<std::string> Tasks() const;
  // The last secret Configure took ("" before).
  std::string Secret() const;

  // From now on a fetch that finds no message is held, as a worker holds it,
  // instead of ending with the deadline error: the next Publish to its
  // channel answers it (on the publishing thread), or AnswerHeld does.
  void HoldFetches();
  // The fetches held now.
  size_t Held() const;
  // Whether the context of every held fetch has ended.
  bool HeldContextsEnded() const;
  // Answers every held fetch with the error; with none, lets them go
  // unanswered (their takers are dropped).
  void AnswerHeld(std::optional<Error> err);

  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                           const std::string& channelName) override;
  void HoldDirectMQMessages(const Context& ctx, const std::string& channelName, DirectMQFetchDone done) override;
  Result<void> Configure(const Context& ctx, const std::string& jwtSecret) override;
  Result<void> Health(const Context& ctx) override;
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override;
  Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channelName, const std::string& token,
                                     Duration tokenTTL) override;
  Result<void> StartTask(const Context& ctx, const client::StartTaskRequest& data) override;
  Result<void> StopTask(const Context& ctx, const std::string& taskID) override;

 private:
  std::map<std::string, std::string, std::less<>> channel_tokens_;
  std::map<std::string, std::vector<DirectMQMessage>, std::less<>> queued_;
  struct HeldFetch {
    Context ctx;
    std::string channel;
    DirectMQFetchDone done;
  };
  bool hold_ = false;
  std::vector<HeldFetch> held_;
  std::set<std::string> tasks_;
  std::string secret_;
};

}  // namespace vivodareze::services::server::testing
