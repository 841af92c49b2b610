// The master and worker interfaces with every operation answering 501, for
// implementations that serve only some routes (a test holder of the direct
// queue, a service still being built): derive, override what is served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/server/api.h"

namespace vivodareze::services::server {

// The status error (501) of an operation that is not served here.
Error NotImplemented(std::string_view operation);

// Each member overrides one operation of MasterAPI with the same fixed answer, so a derived class
// need only write the routes it serves. `override` ties every signature to the interface: a
// parameter changed there stops the build here. In a derived class, a method whose parameters
// differ hides the one here instead of replacing it, and calls through the interface keep getting
// 501; marking it `override` turns that slip into a build error.
class UnimplementedMasterAPI : public MasterAPI {
 public:
  // A holder of the direct queue that overrides this and GetDirectMQMessages needs its own
  // IsDirectMQTokenValid as well: the inherited check refuses a token even when the holder itself
  // issued it through CloneDirectMQToken or RenewDirectMQToken.
  Result<void> CommitDirectMQMessage(const Context&, const std::string&, int64_t) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context&, const std::string&) override;
  // With no value to return, the 501 travels only as the error of the Result; a caller that drops
  // the Result would take the cancellation for done.
  Result<void> CancelOutgoingSynchronization(const Context&, const std::string&,
                                             const quorvex::v2::sorveldb::shared::ServerMode&) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context&, const std::string&) override;
  // Takes one text more than CancelSynchronizeShard. All of them are plain std::string, so
  // arguments in the wrong order still compile; keep the order of the interface when overriding.
  Result<void> CancelOutgoingSynchronizeShard(const Context&, const std::string&, const std::string&,
                                              const std::string&, int64_t) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context&, const client::CancelSynchronizationRequest&) override;
  Result<void> CancelSynchronizationBarrier(const Context&) override;
  Result<void> CancelSynchronizeShard(const Context&, const std::string&, const std::string&, int64_t) override;
  // The Result keeps "not served" apart from a prefix that is empty.
  Result<std::string> ChannelPrefix(const Context&) override;
  Result<client::SyncCompatibility> CheckCompatibility(const Context&, const client::SynchronizationRequest&) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context&, const std::string&) override;
  Result<client::WorkerConfiguration> ConfigureWorker(const Context&, const std::string&) override;
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context&) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context&, const std::string&) override;
  Result<void> CreateSynchronizationBarrier(const Context&) override;
  // The three checksum operations share a response type but are overridden one by one; serving the
  // shard form, which alone takes an index, leaves the index-definition and view forms at 501.
  Result<client::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context&, const std::string&, const std::string&,
      const client::ChecksumSynchronizationRequestOptions&) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context&, const std::string&, const std::string&, int64_t,
      const client::ChecksumSynchronizationRequestOptions&) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context&, const std::string&, const std::string&,
      const client::ChecksumSynchronizationRequestOptions&) override;
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context&) override;
  Result<client::DataCentersResponse> GetDataCentersInfo(const Context&) override;
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context&, const std::string&,
                                                                 const std::string&, const std::string&,
                                                                 uint64_t) override;
  Result<client::Endpoint> GetEndpoints(const Context&, bool) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context&) override;
  Result<client::MessageTimeoutInfo> GetMessageTimeout(const Context&) override;
  Result<client::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context&) override;
  // Answers 501 like the rest, so a derived service that is probed for its health must override
  // this, or it looks failed while it works.
  Result<void> Health(const Context&) override;
  // Unlike IsDirectMQTokenValid this can carry an error, so the caller must test the Result before
  // the bool: 501 does not mean "not relevant".
  Result<bool> IsChannelRelevant(const Context&, const std::string&) override;
  // An operation that returns a list fails here rather than giving an empty one, so "not served"
  // cannot be read as "there are none".
  Result<std::vector<client::MasterInfo>> Masters(const Context&) override;
  Result<void> OutgoingResetShardSynchronization(const Context&, const std::string&, const std::string&,
                                                 const std::string&, int64_t, const std::string&,
                                                 const std::string&) override;
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context&, const client::OutgoingSynchronizationRequest&) override;
  Result<void> OutgoingSynchronizeShard(const Context&, const std::string&, const std::string&, const std::string&,
                                        int64_t, const client::OutgoingSynchronizeShardRequest&) override;
  // Has the same parameters as SynchronizeShardStatus, for the other direction; overriding one
  // does not serve the other. The vector lets one call report on several shards.
  Result<void> OutgoingSynchronizeShardStatus(const Context&,
                                              const std::vector<client::SynchronizationShardStatusRequestEntry>&) override;
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context&, const std::string&, const std::string&,
                                                            const std::string&, const std::string&) override;
  Result<client::WorkerRegistration> RegisteredWorker(const Context&, const std::string&) override;
  Result<std::vector<client::WorkerRegistration>> RegisteredWorkers(const Context&) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context&, const std::string&) override;
  Result<void> ResetShardSynchronization(const Context&, const std::string&, const std::string&, int64_t) override;
  // Counterpart of GetMessageTimeout: a class that overrides only the setter still answers 501
  // when the value is read back.
  Result<void> SetMessageTimeout(const Context&, Duration) override;
  Result<client::SyncInfo> Status(const Context&, const client::GetSyncStatusDetails&) override;
  Result<void> Synchronize(const Context&, const client::SynchronizationRequest&) override;
  Result<void> SynchronizeShard(const Context&, const std::string&, const std::string&, int64_t) override;
  Result<void> SynchronizeShardStatus(const Context&,
                                      const std::vector<client::SynchronizationShardStatusRequestEntry>&) override;
  Result<client::TaskInfo> Task(const Context&, const std::string&) override;
  Result<void> TaskCompleted(const Context&, const std::string&, const client::TaskCompletedRequest&) override;
  Result<std::vector<client::TaskInfo>> Tasks(const Context&) override;
  Result<std::vector<client::TaskInfo>> TasksByChannel(const Context&, const std::string&) override;
  Result<void> UnregisterWorker(const Context&, const std::string&) override;
  Result<void> UpdateIncomingSynchronizationStatus(const Context&,
                                                   const client::UpdateIncomingSynchronizationStatusRequest&) override;
  Result<void> UpdateMessageQueue(const Context&, const client::UpdateMQConfigRequest&) override;
  // False: no token is known here.
  bool IsDirectMQTokenValid(const Context&, std::string_view) override;
};

// Shares no base with UnimplementedMasterAPI here, but the direct queue operations and Health have
// the same signatures in both. A class derived from both classes can therefore serve both
// interfaces with one definition of each. IsDirectMQTokenValid is the exception: the master's
// takes a Context and one text, the worker's takes two texts, so each needs its own override.
class UnimplementedWorkerAPI : public WorkerAPI {
 public:
  Result<void> CommitDirectMQMessage(const Context&, const std::string&, int64_t) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context&, const std::string&) override;
  Result<void> Configure(const Context&, const std::string&) override;
  Result<void> Health(const Context&) override;
  // False: no token is known here.
  bool IsDirectMQTokenValid(std::string_view, std::string_view) override;
  // Overriding this alone has no effect on the token check: the inherited IsDirectMQTokenValid
  // stays false whatever token was set.
  Result<void> SetDirectMQTopicToken(const Context&, const std::string&, const std::string&, Duration) override;
  // Overridden without StopTask, this gives a worker whose tasks can be started but answer 501
  // when asked to stop.
  Result<void> StartTask(const Context&, const client::StartTaskRequest&) override;
  Result<void> StopTask(const Context&, const std::string&) override;
};

}  // namespace vivodareze::services::server
