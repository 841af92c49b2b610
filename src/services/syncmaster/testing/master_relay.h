// A master interface for a REST server made before its master: the server
// needs its interface at construction, the master its own endpoint (the
// server's bound port). The relay passes every operation to the target set
// later; until then each answers 501.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/api.h"
#include "services/server/unimplemented_api.h"

namespace vivodareze::services::syncmaster::testing {

// Stands between a server and a master that is built later. The only state is target_, guarded by
// mu_; the relay keeps no queue, so an operation that arrives before SetTarget is answered at once
// and is not replayed when the target appears. The override keyword on each operation makes the
// compiler reject a signature that drifts from MasterAPI.
class MasterRelay : public server::MasterAPI {
 public:
  // May run while the server is already handling requests, since the swap happens under mu_. A
  // later call replaces the earlier target, and a null pointer puts the relay back in its initial
  // state, where pass answers not implemented. The relay shares ownership of the master from here
  // on, so the caller may drop its own pointer.
  void SetTarget(std::shared_ptr<server::MasterAPI> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }

  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& a1, int64_t a2) override;
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& a1) override;
  // Returns nothing, so the outcome can reach the caller only through `done`. An operation of this
  // shape does not fit pass, whose early return hands back a Failure value that a void function
  // cannot return.
  void HoldDirectMQAnswer(const Context& ctx, const std::string& a1, server::DirectMQAnswerDone done) override;
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& a1,
                                             const quorvex::v2::sorveldb::shared::ServerMode& a2) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& a1) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                              const std::string& a3, int64_t a4) override;
  Result<client::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const client::CancelSynchronizationRequest& a1) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                      int64_t a3) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<client::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                       const client::SynchronizationRequest& a1) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& a1) override;
  Result<client::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& a1) override;
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& a1) override;
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& a1, const std::string& a2,
      const client::ChecksumSynchronizationRequestOptions& a3) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& a1, const std::string& a2, int64_t a3,
      const client::ChecksumSynchronizationRequestOptions& a4) override;
  Result<client::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& a1, const std::string& a2,
      const client::ChecksumSynchronizationRequestOptions& a3) override;
  Result<client::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<client::DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& a1,
                                                                 const std::string& a2, const std::string& a3,
                                                                 uint64_t a4) override;
  Result<client::Endpoint> GetEndpoints(const Context& ctx, bool a1) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<client::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<client::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<void> Health(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& a1) override;
  Result<std::vector<client::MasterInfo>> Masters(const Context& ctx) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& a1, const std::string& a2,
                                                 const std::string& a3, int64_t a4, const std::string& a5,
                                                 const std::string& a6) override;
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& a1) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2,
                                        const std::string& a3, int64_t a4,
                                        const client::OutgoingSynchronizeShardRequest& a5) override;
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& a1) override;
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& a1,
                                                            const std::string& a2, const std::string& a3,
                                                            const std::string& a4) override;
  // Takes the same four strings as RegisterWorker but delivers its result through `done`. As with
  // HoldDirectMQAnswer, the void return rules out pass, so a missing target has to be dealt with
  // separately.
  void RegisterWorkerAsync(const Context& ctx, const std::string& a1, const std::string& a2, const std::string& a3,
                           const std::string& a4, server::WorkerRegistrationDone done) override;
  Result<client::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& a1) override;
  Result<std::vector<client::WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& a1) override;
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& a1, const std::string& a2,
                                         int64_t a3) override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration a1) override;
  Result<client::SyncInfo> Status(const Context& ctx, const client::GetSyncStatusDetails& a1) override;
  Result<void> Synchronize(const Context& ctx, const client::SynchronizationRequest& a1) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& a1, const std::string& a2, int64_t a3) override;
  Result<void> SynchronizeShardStatus(const Context& ctx,
                                      const std::vector<client::SynchronizationShardStatusRequestEntry>& a1) override;
  Result<client::TaskInfo> Task(const Context& ctx, const std::string& a1) override;
  Result<void> TaskCompleted(const Context& ctx, const std::string& a1,
                             const client::TaskCompletedRequest& a2) override;
  Result<std::vector<client::TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<client::TaskInfo>> TasksByChannel(const Context& ctx, const std::string& a1) override;
  Result<void> UnregisterWorker(const Context& ctx, const std::string& a1) override;
  Result<void> UpdateIncomingSynchronizationStatus(
      const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& a1) override;
  Result<void> UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& a1) override;
  // The bare bool has no room for an error: a caller sees true or false and cannot tell a missing
  // target from a token the target turned down.
  bool IsDirectMQTokenValid(const Context& ctx, std::string_view token) override;

 private:
  // Hands out a copy of the pointer and releases mu_ on return. The copy is what makes it possible
  // to use the master without the lock; a reference to target_ could change under the reader
  // during SetTarget.
  std::shared_ptr<server::MasterAPI> target() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  // Common path for operations that return a Result. The return type is taken from what `call`
  // yields on a MasterAPI&, so a call yielding Result<bool> makes pass return Result<bool>. It has
  // to be spelled out because the two return statements have different types: Failure knows
  // nothing of the value type, and plain auto deduction would not compile.
  template <class Call>
  auto pass(std::string_view operation, const Call& call) -> decltype(call(std::declval<server::MasterAPI&>())) {
    // Holds a reference for the whole call. If SetTarget swaps the master meanwhile, this
    // operation finishes on the old one, which stays alive until `t` goes out of scope.
    auto t = target();
    // Tests the local copy, not target_, so the pointer checked is the one used below. The
    // operation name goes only into this error; it plays no part in a forwarded call.
    if (!t) return Failure(server::NotImplemented(operation));
    // Runs without mu_ held. A slow operation therefore blocks neither SetTarget nor other
    // requests, and a master that calls back into the relay does not deadlock.
    return call(*t);
  }

  // Mutable because target() is const and still has to lock it. It protects the pointer alone; the
  // master does its own locking for concurrent operations.
  mutable std::mutex mu_;
  // Null until SetTarget. Read it through target(), so that the lock is taken and the master is
  // kept alive during use.
  std::shared_ptr<server::MasterAPI> target_;
};

}  // namespace vivodareze::services::syncmaster::testing
