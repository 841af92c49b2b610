// The master interface's outgoing synchronization operations (those a
// target's masters ask of its source's masters), each answered by a
// synchronization service with the arguments as they came: the running
// leader's answers, which a master that does not lead repeats on its leader
// instead (see answerOutgoing), and a stand-in source master's in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/server/unimplemented_api.h"
#include "services/syncmaster/leader_services.h"

namespace vivodareze::client {
class MasterAPI;
}  // namespace vivodareze::client

namespace vivodareze::services::syncmaster {

class ServiceOutgoingAPI : public server::UnimplementedMasterAPI {
 public:
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& input) override;
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                             const quorvex::v2::sorveldb::shared::ServerMode& serverMode) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID, const std::string& dbName,
                                        const std::string& colName, int64_t shardIndex,
                                        const client::OutgoingSynchronizeShardRequest& input) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                              const std::string& dbName, const std::string& colName,
                                              int64_t shardIndex) override;
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                 const std::string& dbName, const std::string& colName,
                                                 int64_t shardIndex, const std::string& newControlChannel,
                                                 const std::string& newDataChannel) override;

 protected:
  using Local = std::function<Result<void>(SynchronizationServiceAPI&)>;
  using Remote = std::function<Result<void>(client::MasterAPI&)>;
  using LocalRegistration = std::function<Result<client::OutgoingSynchronizationResponse>(SynchronizationServiceAPI&)>;
  using RemoteRegistration = std::function<Result<client::OutgoingSynchronizationResponse>(client::MasterAPI&)>;

  // Answers the operation named `action`: local() on the service that
  // answers here, or remote() on another master's interface. By default the
  // service answers.
  virtual Result<void> answerOutgoing(const Context& ctx, const char* action, const Local& local,
                                      const Remote& remote);
  virtual Result<client::OutgoingSynchronizationResponse> answerOutgoing(const Context& ctx, const char* action,
                                                                         const LocalRegistration& local,
                                                                         const RemoteRegistration& remote);
  // The service that answers.
  virtual SynchronizationServiceAPI& outgoingService() = 0;
};

}  // namespace vivodareze::services::syncmaster
