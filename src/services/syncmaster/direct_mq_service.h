// The leader's token service: issues, renews and clones the bearer tokens
// of the other data center, checks them, and removes expired ones (with
// their descendants) in one agency write per pass. Issuing writes the token
// to the agency, fenced by the leadership, before memory has it; one lock
// guards the list and every operation takes it as a writer.
#pragma once

#include <mutex>
#include <string>

#include "client/internal_records.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/direct_mq_tokens.h"
#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster {

class directMQService final : public DirectMQServiceAPI {
 public:
  // Loads the list (retried for up to agencyReadTimeout) and writes its
  // structure version when the stored one differs.
  Result<void> Initialize(const Context& ctx, const DirectMQServiceDeps& deps) override;

  Result<client::DirectMQToken> CreateDirectMQToken(const Context& ctx) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<client::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& parent) override;
  bool IsDirectMQTokenValid(const std::string& token) override;
  // On the leader: the task of the channel must be assigned; its worker
  // gets a new channel token (replacing the one it held for the channel),
  // which the answer carries with the masters' endpoints and CA.
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channel,
                                                                 const std::string& database,
                                                                 const std::string& collection,
                                                                 uint64_t shardIndex) override;

  void RemoveExpiredTokenLoop(const Context& ctx) override;

 private:
  using Operation = std::function<Result<DirectMQTokenList::Issued>(const DirectMQTokenList&)>;
  Result<DirectMQTokenList::Issued> updateTokenList(const Context& ctx, const Operation& op);
  Result<DirectMQTokenList> loadDirectMQTokens(const Context& ctx);
  Time now() const { return clock_->Now(); }

  std::mutex mutex_;
  DirectMQTokenList tokenList_;
  // Set by Initialize, before the leader's loops and callers start.
  log::Logger log_;
  AgencyController* agency_ = nullptr;
  Duration tokenTTL_{};
  directMQMasterAPI* masterAPI_ = nullptr;
  TaskServiceAPI* taskAPI_ = nullptr;
  taskWorkerAPI* workerAPI_ = nullptr;
  Clock* clock_ = &RealClock();
};

}  // namespace vivodareze::services::syncmaster
