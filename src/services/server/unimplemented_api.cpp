/*
 * Answers master and worker operations without doing any work: each one that returns a Result
 * fails with status 501 and its own name, and the two token checks, which return a plain bool,
 * answer false. NotImplemented builds the error and Failure turns it into the failing Result,
 * whatever type that Result would hold on success. The bodies read no argument, which is why the
 * parameters have no names, and keep no state, so calls can come in any order and one call never
 * changes the answer of another.
 */
#include "services/server/unimplemented_api.h"

#include "client/status_error.h"

namespace vivodareze::services::server {

// The 501 status, HTTP's Not Implemented, lets a caller tell an absent operation from one that ran
// and failed. For "Health" the message is "Health is not implemented".
Error NotImplemented(std::string_view operation) {
  // The view is copied into a std::string first because operator+ does not join a string_view with
  // a literal; the message then owns its text and does not depend on the caller's.
  return client::NewStatusError(501, std::string(operation) + " is not implemented");
}

// The literal is written by hand and nothing ties it to the method's name, so renaming an
// operation means changing both, or the message keeps the old name.
Result<void> UnimplementedMasterAPI::CommitDirectMQMessage(const Context&, const std::string&, int64_t) {
  return Failure(NotImplemented("CommitDirectMQMessage"));
}
// Fails rather than returning an empty vector, which a caller could read as a channel with no
// messages waiting.
Result<std::vector<DirectMQMessage>> UnimplementedMasterAPI::GetDirectMQMessages(const Context&, const std::string&) {
  return Failure(NotImplemented("GetDirectMQMessages"));
}
Result<void> UnimplementedMasterAPI::CancelOutgoingSynchronization(const Context&, const std::string&,
                                                                   const quorvex::v2::sorveldb::shared::ServerMode&) {
  return Failure(NotImplemented("CancelOutgoingSynchronization"));
}
Result<void> UnimplementedMasterAPI::CancelOutgoingSynchronizationBarrier(const Context&, const std::string&) {
  return Failure(NotImplemented("CancelOutgoingSynchronizationBarrier"));
}
Result<void> UnimplementedMasterAPI::CancelOutgoingSynchronizeShard(const Context&, const std::string&,
                                                                    const std::string&, const std::string&, int64_t) {
  return Failure(NotImplemented("CancelOutgoingSynchronizeShard"));
}
Result<client::CancelSynchronizationResponse> UnimplementedMasterAPI::CancelSynchronization(
    const Context&, const client::CancelSynchronizationRequest&) {
  return Failure(NotImplemented("CancelSynchronization"));
}
Result<void> UnimplementedMasterAPI::CancelSynchronizationBarrier(const Context&) {
  return Failure(NotImplemented("CancelSynchronizationBarrier"));
}
Result<void> UnimplementedMasterAPI::CancelSynchronizeShard(const Context&, const std::string&, const std::string&,
                                                            int64_t) {
  return Failure(NotImplemented("CancelSynchronizeShard"));
}
// An empty prefix would still be a usable string, so the lack of an answer has to travel as an
// error.
Result<std::string> UnimplementedMasterAPI::ChannelPrefix(const Context&) {
  return Failure(NotImplemented("ChannelPrefix"));
}
Result<client::SyncCompatibility> UnimplementedMasterAPI::CheckCompatibility(const Context&,
                                                                             const client::SynchronizationRequest&) {
  return Failure(NotImplemented("CheckCompatibility"));
}
Result<client::DirectMQToken> UnimplementedMasterAPI::CloneDirectMQToken(const Context&, const std::string&) {
  return Failure(NotImplemented("CloneDirectMQToken"));
}
Result<client::WorkerConfiguration> UnimplementedMasterAPI::ConfigureWorker(const Context&, const std::string&) {
  return Failure(NotImplemented("ConfigureWorker"));
}
Result<client::MessageQueueConfigExt> UnimplementedMasterAPI::CreateMessageQueueConfig(const Context&) {
  return Failure(NotImplemented("CreateMessageQueueConfig"));
}
Result<void> UnimplementedMasterAPI::CreateOutgoingSynchronizationBarrier(const Context&, const std::string&) {
  return Failure(NotImplemented("CreateOutgoingSynchronizationBarrier"));
}
Result<void> UnimplementedMasterAPI::CreateSynchronizationBarrier(const Context&) {
  return Failure(NotImplemented("CreateSynchronizationBarrier"));
}
Result<client::ChecksumSynchronizationResponse> UnimplementedMasterAPI::GetChecksumIndexesSynchronization(
    const Context&, const std::string&, const std::string&, const client::ChecksumSynchronizationRequestOptions&) {
  return Failure(NotImplemented("GetChecksumIndexesSynchronization"));
}
// The message holds only the operation's name. Requests for shard 0 and shard 7 of different
// collections give identical errors, so a useful log line needs the database, collection and shard
// added by the caller.
Result<client::ChecksumSynchronizationResponse> UnimplementedMasterAPI::GetChecksumShardSynchronization(
    const Context&, const std::string&, const std::string&, int64_t,
    const client::ChecksumSynchronizationRequestOptions&) {
  return Failure(NotImplemented("GetChecksumShardSynchronization"));
}
Result<client::ChecksumSynchronizationResponse> UnimplementedMasterAPI::GetChecksumViewSynchronization(
    const Context&, const std::string&, const std::string&, const client::ChecksumSynchronizationRequestOptions&) {
  return Failure(NotImplemented("GetChecksumViewSynchronization"));
}
Result<client::ClusterConfiguration> UnimplementedMasterAPI::GetClusterConfiguration(const Context&) {
  return Failure(NotImplemented("GetClusterConfiguration"));
}
Result<client::DataCentersResponse> UnimplementedMasterAPI::GetDataCentersInfo(const Context&) {
  return Failure(NotImplemented("GetDataCentersInfo"));
}
// The shard is uint64_t here, while the other shard operations take int64_t. The definition has to
// keep the declared type, or it would not match the member it defines.
Result<client::DirectMQTopicEndpoint> UnimplementedMasterAPI::GetDirectMQTopicEndpoint(const Context&,
                                                                                       const std::string&,
                                                                                       const std::string&,
                                                                                       const std::string&, uint64_t) {
  return Failure(NotImplemented("GetDirectMQTopicEndpoint"));
}
Result<client::Endpoint> UnimplementedMasterAPI::GetEndpoints(const Context&, bool) {
  return Failure(NotImplemented("GetEndpoints"));
}
Result<client::Endpoint> UnimplementedMasterAPI::GetLeaderEndpoint(const Context&) {
  return Failure(NotImplemented("GetLeaderEndpoint"));
}
Result<client::MessageTimeoutInfo> UnimplementedMasterAPI::GetMessageTimeout(const Context&) {
  return Failure(NotImplemented("GetMessageTimeout"));
}
Result<client::SynchronizationBarrierStatus> UnimplementedMasterAPI::GetSynchronizationBarrierStatus(const Context&) {
  return Failure(NotImplemented("GetSynchronizationBarrierStatus"));
}
// Health is refused as well, so a probe that takes success to mean healthy sees a failure here.
Result<void> UnimplementedMasterAPI::Health(const Context&) { return Failure(NotImplemented("Health")); }
// Result<bool> separates three outcomes: relevant, not relevant and failed. Returning false would
// claim to know the channel; the token check further down has no third outcome to use.
Result<bool> UnimplementedMasterAPI::IsChannelRelevant(const Context&, const std::string&) {
  return Failure(NotImplemented("IsChannelRelevant"));
}
Result<std::vector<client::MasterInfo>> UnimplementedMasterAPI::Masters(const Context&) {
  return Failure(NotImplemented("Masters"));
}
Result<void> UnimplementedMasterAPI::OutgoingResetShardSynchronization(const Context&, const std::string&,
                                                                       const std::string&, const std::string&, int64_t,
                                                                       const std::string&, const std::string&) {
  return Failure(NotImplemented("OutgoingResetShardSynchronization"));
}
Result<client::OutgoingSynchronizationResponse> UnimplementedMasterAPI::OutgoingSynchronization(
    const Context&, const client::OutgoingSynchronizationRequest&) {
  return Failure(NotImplemented("OutgoingSynchronization"));
}
Result<void> UnimplementedMasterAPI::OutgoingSynchronizeShard(const Context&, const std::string&, const std::string&,
                                                              const std::string&, int64_t,
                                                              const client::OutgoingSynchronizeShardRequest&) {
  return Failure(NotImplemented("OutgoingSynchronizeShard"));
}
// The entries are not walked, so an empty list fails just like a full one.
Result<void> UnimplementedMasterAPI::OutgoingSynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>&) {
  return Failure(NotImplemented("OutgoingSynchronizeShardStatus"));
}
// Nothing is recorded about the worker, so a RegisteredWorker call that follows ends in 501 too,
// and the caller gets no registration to pass to UnregisterWorker.
Result<client::WorkerRegistrationResponse> UnimplementedMasterAPI::RegisterWorker(const Context&, const std::string&,
                                                                                  const std::string&,
                                                                                  const std::string&,
                                                                                  const std::string&) {
  return Failure(NotImplemented("RegisterWorker"));
}
Result<client::WorkerRegistration> UnimplementedMasterAPI::RegisteredWorker(const Context&, const std::string&) {
  return Failure(NotImplemented("RegisteredWorker"));
}
Result<std::vector<client::WorkerRegistration>> UnimplementedMasterAPI::RegisteredWorkers(const Context&) {
  return Failure(NotImplemented("RegisteredWorkers"));
}
Result<client::DirectMQToken> UnimplementedMasterAPI::RenewDirectMQToken(const Context&, const std::string&) {
  return Failure(NotImplemented("RenewDirectMQToken"));
}
Result<void> UnimplementedMasterAPI::ResetShardSynchronization(const Context&, const std::string&, const std::string&,
                                                               int64_t) {
  return Failure(NotImplemented("ResetShardSynchronization"));
}
// The duration is neither checked nor kept: zero and negative values get the same 501, and
// GetMessageTimeout does not report it afterwards.
Result<void> UnimplementedMasterAPI::SetMessageTimeout(const Context&, Duration) {
  return Failure(NotImplemented("SetMessageTimeout"));
}
Result<client::SyncInfo> UnimplementedMasterAPI::Status(const Context&, const client::GetSyncStatusDetails&) {
  return Failure(NotImplemented("Status"));
}
Result<void> UnimplementedMasterAPI::Synchronize(const Context&, const client::SynchronizationRequest&) {
  return Failure(NotImplemented("Synchronize"));
}
Result<void> UnimplementedMasterAPI::SynchronizeShard(const Context&, const std::string&, const std::string&, int64_t) {
  return Failure(NotImplemented("SynchronizeShard"));
}
Result<void> UnimplementedMasterAPI::SynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>&) {
  return Failure(NotImplemented("SynchronizeShardStatus"));
}
// An empty or unknown ID gives 501 and not a not-found error, because no lookup takes place.
Result<client::TaskInfo> UnimplementedMasterAPI::Task(const Context&, const std::string&) {
  return Failure(NotImplemented("Task"));
}
// The completion report is dropped, so a caller that needs it delivered must still hold it when
// this fails.
Result<void> UnimplementedMasterAPI::TaskCompleted(const Context&, const std::string&,
                                                   const client::TaskCompletedRequest&) {
  return Failure(NotImplemented("TaskCompleted"));
}
Result<std::vector<client::TaskInfo>> UnimplementedMasterAPI::Tasks(const Context&) {
  return Failure(NotImplemented("Tasks"));
}
Result<std::vector<client::TaskInfo>> UnimplementedMasterAPI::TasksByChannel(const Context&, const std::string&) {
  return Failure(NotImplemented("TasksByChannel"));
}
Result<void> UnimplementedMasterAPI::UnregisterWorker(const Context&, const std::string&) {
  return Failure(NotImplemented("UnregisterWorker"));
}
Result<void> UnimplementedMasterAPI::UpdateIncomingSynchronizationStatus(
    const Context&, const client::UpdateIncomingSynchronizationStatusRequest&) {
  return Failure(NotImplemented("UpdateIncomingSynchronizationStatus"));
}
Result<void> UnimplementedMasterAPI::UpdateMessageQueue(const Context&, const client::UpdateMQConfigRequest&) {
  return Failure(NotImplemented("UpdateMessageQueue"));
}
// A plain bool leaves no room for the 501, so the refusal is false for every token, the empty one
// included. Returning true would make a caller that relies on this check accept any token.
bool UnimplementedMasterAPI::IsDirectMQTokenValid(const Context&, std::string_view) { return false; }
// Some worker operations share their names with the master's, and the message does not say which
// side refused: CommitDirectMQMessage gives the same text from both.
Result<void> UnimplementedWorkerAPI::CommitDirectMQMessage(const Context&, const std::string&, int64_t) {
  return Failure(NotImplemented("CommitDirectMQMessage"));
}
Result<std::vector<DirectMQMessage>> UnimplementedWorkerAPI::GetDirectMQMessages(const Context&, const std::string&) {
  return Failure(NotImplemented("GetDirectMQMessages"));
}
// RecordingWorker's declaration calls this string jwtSecret. It stays out of the error text here,
// and a more detailed message would have to leave it out too.
Result<void> UnimplementedWorkerAPI::Configure(const Context&, const std::string&) {
  return Failure(NotImplemented("Configure"));
}
Result<void> UnimplementedWorkerAPI::Health(const Context&) { return Failure(NotImplemented("Health")); }
bool UnimplementedWorkerAPI::IsDirectMQTokenValid(std::string_view, std::string_view) { return false; }
// The token and its lifetime are not stored, so IsDirectMQTokenValid still answers false for a
// token that was just passed here.
Result<void> UnimplementedWorkerAPI::SetDirectMQTopicToken(const Context&, const std::string&, const std::string&,
                                                           Duration) {
  return Failure(NotImplemented("SetDirectMQTopicToken"));
}
// Fails without creating a task, so a caller has nothing to stop after this error.
Result<void> UnimplementedWorkerAPI::StartTask(const Context&, const client::StartTaskRequest&) {
  return Failure(NotImplemented("StartTask"));
}
// Refuses every ID with 501, including one just given to StartTask, since there is no set of
// started tasks to search.
Result<void> UnimplementedWorkerAPI::StopTask(const Context&, const std::string&) {
  return Failure(NotImplemented("StopTask"));
}

}  // namespace vivodareze::services::server
