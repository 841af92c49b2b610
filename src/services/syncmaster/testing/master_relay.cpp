/*
 * Offers the master API and hands each call on to a target master. Ordinary methods give pass a
 * name and a lambda that makes the same call on the master it receives. Methods that answer
 * through a callback, and the token check, ask target() themselves, as they have no Result to
 * return. The caller's context goes along, so deadlines and cancellation remain the caller's, and
 * the methods neither check nor change the arguments.
 */
#include "services/syncmaster/testing/master_relay.h"

namespace vivodareze::services::syncmaster::testing {

// The lambda captures ctx and the arguments by reference, so it has to run before this method
// returns. Nothing ties the quoted name to the method called inside; the two must be kept equal by
// hand here and in the forwarders below.
Result<void> MasterRelay::CommitDirectMQMessage(const Context& ctx, const std::string& a1, int64_t a2) {
  return pass("CommitDirectMQMessage", [&](server::MasterAPI& m) { return m.CommitDirectMQMessage(ctx, a1, a2); });
}

// Delivers the messages as the return value. HoldDirectMQAnswer takes the same string but delivers
// through a callback, so a change to one usually concerns the other.
Result<std::vector<server::DirectMQMessage>> MasterRelay::GetDirectMQMessages(const Context& ctx,
                                                                              const std::string& a1) {
  return pass("GetDirectMQMessages", [&](server::MasterAPI& m) { return m.GetDirectMQMessages(ctx, a1); });
}

// Without a target, done runs at once on the caller's thread, with an error that names
// GetDirectMQMessages and not this method. Otherwise done is moved to the target, which then has
// the duty to answer, and it must not be used here again.
void MasterRelay::HoldDirectMQAnswer(const Context& ctx, const std::string& a1, server::DirectMQAnswerDone done) {
  // One lookup serves both the check and the call, so the target tested is the one used.
  auto t = target();
  if (!t) return done(Failure(server::NotImplemented("GetDirectMQMessages")));
  t->HoldDirectMQAnswer(ctx, a1, std::move(done));
}

// The mode is passed on uninterpreted; what it means for the cancellation is decided by the
// target.
Result<void> MasterRelay::CancelOutgoingSynchronization(const Context& ctx, const std::string& a1,
                                                        const quorvex::v2::sorveldb::shared::ServerMode& a2) {
  return pass("CancelOutgoingSynchronization",
              [&](server::MasterAPI& m) { return m.CancelOutgoingSynchronization(ctx, a1, a2); });
}

Result<void> MasterRelay::CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& a1) {
  return pass("CancelOutgoingSynchronizationBarrier",
              [&](server::MasterAPI& m) { return m.CancelOutgoingSynchronizationBarrier(ctx, a1); });
}

// Three strings stand side by side, and the compiler would accept them in any order, so their
// sequence has to be kept by hand. CancelSynchronizeShard takes one string fewer.
Result<void> MasterRelay::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& a1,
                                                         const std::string& a2, const std::string& a3, int64_t a4) {
  return pass("CancelOutgoingSynchronizeShard",
              [&](server::MasterAPI& m) { return m.CancelOutgoingSynchronizeShard(ctx, a1, a2, a3, a4); });
}

// Hands back the target's response and not merely success, unlike the other cancelling calls here.
Result<client::CancelSynchronizationResponse> MasterRelay::CancelSynchronization(
    const Context& ctx, const client::CancelSynchronizationRequest& a1) {
  return pass("CancelSynchronization", [&](server::MasterAPI& m) { return m.CancelSynchronization(ctx, a1); });
}

Result<void> MasterRelay::CancelSynchronizationBarrier(const Context& ctx) {
  return pass("CancelSynchronizationBarrier",
              [&](server::MasterAPI& m) { return m.CancelSynchronizationBarrier(ctx); });
}

// SynchronizeShard and ResetShardSynchronization have this same parameter list, so only the method
// named in the lambda decides which of the three operations reaches the target.
Result<void> MasterRelay::CancelSynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                                 int64_t a3) {
  return pass("CancelSynchronizeShard",
              [&](server::MasterAPI& m) { return m.CancelSynchronizeShard(ctx, a1, a2, a3); });
}

// The string comes in a Result, which keeps an empty prefix distinct from a failure.
Result<std::string> MasterRelay::ChannelPrefix(const Context& ctx) {
  return pass("ChannelPrefix", [&](server::MasterAPI& m) { return m.ChannelPrefix(ctx); });
}

// Takes the same request type as Synchronize, by const reference, so a caller can check a request
// and then submit the very same object.
Result<client::SyncCompatibility> MasterRelay::CheckCompatibility(const Context& ctx,
                                                                  const client::SynchronizationRequest& a1) {
  return pass("CheckCompatibility", [&](server::MasterAPI& m) { return m.CheckCompatibility(ctx, a1); });
}

// RenewDirectMQToken has the same parameters and result, so calling the wrong one of the two
// inside the lambda would compile unnoticed.
Result<client::DirectMQToken> MasterRelay::CloneDirectMQToken(const Context& ctx, const std::string& a1) {
  return pass("CloneDirectMQToken", [&](server::MasterAPI& m) { return m.CloneDirectMQToken(ctx, a1); });
}

Result<client::WorkerConfiguration> MasterRelay::ConfigureWorker(const Context& ctx, const std::string& a1) {
  return pass("ConfigureWorker", [&](server::MasterAPI& m) { return m.ConfigureWorker(ctx, a1); });
}

Result<client::MessageQueueConfigExt> MasterRelay::CreateMessageQueueConfig(const Context& ctx) {
  return pass("CreateMessageQueueConfig", [&](server::MasterAPI& m) { return m.CreateMessageQueueConfig(ctx); });
}

// Has the signature of CancelOutgoingSynchronizationBarrier; a mix-up in the lambda would compile
// and turn creating into cancelling.
Result<void> MasterRelay::CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& a1) {
  return pass("CreateOutgoingSynchronizationBarrier",
              [&](server::MasterAPI& m) { return m.CreateOutgoingSynchronizationBarrier(ctx, a1); });
}

Result<void> MasterRelay::CreateSynchronizationBarrier(const Context& ctx) {
  return pass("CreateSynchronizationBarrier",
              [&](server::MasterAPI& m) { return m.CreateSynchronizationBarrier(ctx); });
}

// The index and view variants agree in all parameter and result types, so the compiler cannot tell
// a crossed call. The shard variant differs by its integer.
Result<client::ChecksumSynchronizationResponse> MasterRelay::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& a1, const std::string& a2,
    const client::ChecksumSynchronizationRequestOptions& a3) {
  return pass("GetChecksumIndexesSynchronization",
              [&](server::MasterAPI& m) { return m.GetChecksumIndexesSynchronization(ctx, a1, a2, a3); });
}

// The integer a3 is not range-checked here; a negative or too large one goes on as it is.
Result<client::ChecksumSynchronizationResponse> MasterRelay::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& a1, const std::string& a2, int64_t a3,
    const client::ChecksumSynchronizationRequestOptions& a4) {
  return pass("GetChecksumShardSynchronization",
              [&](server::MasterAPI& m) { return m.GetChecksumShardSynchronization(ctx, a1, a2, a3, a4); });
}

Result<client::ChecksumSynchronizationResponse> MasterRelay::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& a1, const std::string& a2,
    const client::ChecksumSynchronizationRequestOptions& a3) {
  return pass("GetChecksumViewSynchronization",
              [&](server::MasterAPI& m) { return m.GetChecksumViewSynchronization(ctx, a1, a2, a3); });
}

Result<client::ClusterConfiguration> MasterRelay::GetClusterConfiguration(const Context& ctx) {
  return pass("GetClusterConfiguration", [&](server::MasterAPI& m) { return m.GetClusterConfiguration(ctx); });
}

Result<client::DataCentersResponse> MasterRelay::GetDataCentersInfo(const Context& ctx) {
  return pass("GetDataCentersInfo", [&](server::MasterAPI& m) { return m.GetDataCentersInfo(ctx); });
}

// Here a4 is unsigned, unlike the int64_t of the shard calls. Passing it through a signed type
// would turn values above 9223372036854775807 negative.
Result<client::DirectMQTopicEndpoint> MasterRelay::GetDirectMQTopicEndpoint(const Context& ctx, const std::string& a1,
                                                                            const std::string& a2,
                                                                            const std::string& a3, uint64_t a4) {
  return pass("GetDirectMQTopicEndpoint",
              [&](server::MasterAPI& m) { return m.GetDirectMQTopicEndpoint(ctx, a1, a2, a3, a4); });
}

Result<client::Endpoint> MasterRelay::GetEndpoints(const Context& ctx, bool a1) {
  return pass("GetEndpoints", [&](server::MasterAPI& m) { return m.GetEndpoints(ctx, a1); });
}

// The endpoint is only reported; the relay does not switch its target to it.
Result<client::Endpoint> MasterRelay::GetLeaderEndpoint(const Context& ctx) {
  return pass("GetLeaderEndpoint", [&](server::MasterAPI& m) { return m.GetLeaderEndpoint(ctx); });
}

Result<client::MessageTimeoutInfo> MasterRelay::GetMessageTimeout(const Context& ctx) {
  return pass("GetMessageTimeout", [&](server::MasterAPI& m) { return m.GetMessageTimeout(ctx); });
}

Result<client::SynchronizationBarrierStatus> MasterRelay::GetSynchronizationBarrierStatus(const Context& ctx) {
  return pass("GetSynchronizationBarrierStatus",
              [&](server::MasterAPI& m) { return m.GetSynchronizationBarrierStatus(ctx); });
}

// Tells how the master behind the relay is doing, not whether the relay itself is up.
Result<void> MasterRelay::Health(const Context& ctx) {
  return pass("Health", [&](server::MasterAPI& m) { return m.Health(ctx); });
}

// There are two layers of answer: a failed Result means the question could not be answered, while
// false inside a good one is the answer. Test the Result before reading the bool.
Result<bool> MasterRelay::IsChannelRelevant(const Context& ctx, const std::string& a1) {
  return pass("IsChannelRelevant", [&](server::MasterAPI& m) { return m.IsChannelRelevant(ctx, a1); });
}

Result<std::vector<client::MasterInfo>> MasterRelay::Masters(const Context& ctx) {
  return pass("Masters", [&](server::MasterAPI& m) { return m.Masters(ctx); });
}

// Five of the six values are strings, split by the integer a4 into a1 to a3 and a5 to a6. A swap
// within either group would compile, so compare the order with the interface when changing it.
Result<void> MasterRelay::OutgoingResetShardSynchronization(const Context& ctx, const std::string& a1,
                                                            const std::string& a2, const std::string& a3, int64_t a4,
                                                            const std::string& a5, const std::string& a6) {
  return pass("OutgoingResetShardSynchronization",
              [&](server::MasterAPI& m) { return m.OutgoingResetShardSynchronization(ctx, a1, a2, a3, a4, a5, a6); });
}

Result<client::OutgoingSynchronizationResponse> MasterRelay::OutgoingSynchronization(
    const Context& ctx, const client::OutgoingSynchronizationRequest& a1) {
  return pass("OutgoingSynchronization", [&](server::MasterAPI& m) { return m.OutgoingSynchronization(ctx, a1); });
}

// The request a5 is not copied for the lambda; the reference is enough because the caller's object
// lives until this method returns.
Result<void> MasterRelay::OutgoingSynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                                   const std::string& a3, int64_t a4,
                                                   const client::OutgoingSynchronizeShardRequest& a5) {
  return pass("OutgoingSynchronizeShard",
              [&](server::MasterAPI& m) { return m.OutgoingSynchronizeShard(ctx, a1, a2, a3, a4, a5); });
}

// The whole list goes on in one call, so the target gets the entries together and in their order.
// An empty list is not answered here but passed on too.
Result<void> MasterRelay::OutgoingSynchronizeShardStatus(
    const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& a1) {
  return pass("OutgoingSynchronizeShardStatus",
              [&](server::MasterAPI& m) { return m.OutgoingSynchronizeShardStatus(ctx, a1); });
}

// Four strings in a row, which RegisterWorkerAsync must forward in the same order; otherwise the
// two forms would register a worker differently.
Result<client::WorkerRegistrationResponse> MasterRelay::RegisterWorker(const Context& ctx, const std::string& a1,
                                                                       const std::string& a2, const std::string& a3,
                                                                       const std::string& a4) {
  return pass("RegisterWorker", [&](server::MasterAPI& m) { return m.RegisterWorker(ctx, a1, a2, a3, a4); });
}

// The callback form of RegisterWorker. Without a target, done gets its failure before this method
// returns, so a caller must not hold a lock that done also takes.
void MasterRelay::RegisterWorkerAsync(const Context& ctx, const std::string& a1, const std::string& a2,
                                      const std::string& a3, const std::string& a4,
                                      server::WorkerRegistrationDone done) {
  auto t = target();
  if (!t) return done(Failure(server::NotImplemented("RegisterWorker")));
  t->RegisterWorkerAsync(ctx, a1, a2, a3, a4, std::move(done));
}

// An a1 that matches no worker is for the target to answer; no empty registration is made up here.
Result<client::WorkerRegistration> MasterRelay::RegisteredWorker(const Context& ctx, const std::string& a1) {
  return pass("RegisteredWorker", [&](server::MasterAPI& m) { return m.RegisteredWorker(ctx, a1); });
}

Result<std::vector<client::WorkerRegistration>> MasterRelay::RegisteredWorkers(const Context& ctx) {
  return pass("RegisteredWorkers", [&](server::MasterAPI& m) { return m.RegisteredWorkers(ctx); });
}

Result<client::DirectMQToken> MasterRelay::RenewDirectMQToken(const Context& ctx, const std::string& a1) {
  return pass("RenewDirectMQToken", [&](server::MasterAPI& m) { return m.RenewDirectMQToken(ctx, a1); });
}

Result<void> MasterRelay::ResetShardSynchronization(const Context& ctx, const std::string& a1, const std::string& a2,
                                                    int64_t a3) {
  return pass("ResetShardSynchronization",
              [&](server::MasterAPI& m) { return m.ResetShardSynchronization(ctx, a1, a2, a3); });
}

// The duration is not clamped, so zero or a negative value reaches the target, which has to decide
// what to do with it.
Result<void> MasterRelay::SetMessageTimeout(const Context& ctx, Duration a1) {
  return pass("SetMessageTimeout", [&](server::MasterAPI& m) { return m.SetMessageTimeout(ctx, a1); });
}

Result<client::SyncInfo> MasterRelay::Status(const Context& ctx, const client::GetSyncStatusDetails& a1) {
  return pass("Status", [&](server::MasterAPI& m) { return m.Status(ctx, a1); });
}

// Only success or an error comes back; there is no response object as with CancelSynchronization.
Result<void> MasterRelay::Synchronize(const Context& ctx, const client::SynchronizationRequest& a1) {
  return pass("Synchronize", [&](server::MasterAPI& m) { return m.Synchronize(ctx, a1); });
}

Result<void> MasterRelay::SynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                           int64_t a3) {
  return pass("SynchronizeShard", [&](server::MasterAPI& m) { return m.SynchronizeShard(ctx, a1, a2, a3); });
}

// Takes the same list type as OutgoingSynchronizeShardStatus, so crossing the two inside a lambda
// would compile and report to the wrong side.
Result<void> MasterRelay::SynchronizeShardStatus(
    const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& a1) {
  return pass("SynchronizeShardStatus", [&](server::MasterAPI& m) { return m.SynchronizeShardStatus(ctx, a1); });
}

Result<client::TaskInfo> MasterRelay::Task(const Context& ctx, const std::string& a1) {
  return pass("Task", [&](server::MasterAPI& m) { return m.Task(ctx, a1); });
}

Result<void> MasterRelay::TaskCompleted(const Context& ctx, const std::string& a1,
                                        const client::TaskCompletedRequest& a2) {
  return pass("TaskCompleted", [&](server::MasterAPI& m) { return m.TaskCompleted(ctx, a1, a2); });
}

Result<std::vector<client::TaskInfo>> MasterRelay::Tasks(const Context& ctx) {
  return pass("Tasks", [&](server::MasterAPI& m) { return m.Tasks(ctx); });
}

// The selection by a1 is left to the target rather than made here from the result of Tasks, so the
// two calls may see different moments.
Result<std::vector<client::TaskInfo>> MasterRelay::TasksByChannel(const Context& ctx, const std::string& a1) {
  return pass("TasksByChannel", [&](server::MasterAPI& m) { return m.TasksByChannel(ctx, a1); });
}

Result<void> MasterRelay::UnregisterWorker(const Context& ctx, const std::string& a1) {
  return pass("UnregisterWorker", [&](server::MasterAPI& m) { return m.UnregisterWorker(ctx, a1); });
}

Result<void> MasterRelay::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& a1) {
  return pass("UpdateIncomingSynchronizationStatus",
              [&](server::MasterAPI& m) { return m.UpdateIncomingSynchronizationStatus(ctx, a1); });
}

Result<void> MasterRelay::UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& a1) {
  return pass("UpdateMessageQueue", [&](server::MasterAPI& m) { return m.UpdateMessageQueue(ctx, a1); });
}

// Having no target counts as an invalid token: the && stops before the call and yields false. The
// plain bool leaves the caller no way to tell this from a token that the target rejected.
bool MasterRelay::IsDirectMQTokenValid(const Context& ctx, std::string_view token) {
  auto t = target();
  return t && t->IsDirectMQTokenValid(ctx, token);
}

}  // namespace vivodareze::services::syncmaster::testing
