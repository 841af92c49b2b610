// The direct-queue proxy that every master runs, leader or not: a reader in
// the other data center fetches and commits a channel's messages through
// any master, which passes each call on to the worker whose task publishes
// into the channel.
//
// The worker of a channel is asked of the leader (its task, then the
// worker's registration) and kept in a bounded channel cache until a call
// through it fails with 400, 401, 404 or 412, or the worker leaves the
// leader's registry. Each call to a worker carries the reader's own bearer
// token, which only the worker checks. Worker clients share the process's
// connection pool for the worker CA; none is kept per token, so readers
// presenting any number of distinct tokens leave nothing behind. A held
// fetch (HoldDirectMQAnswer) keeps no thread while the worker holds its
// long poll, and passes the worker's answer on from the HTTP client's
// completion as it came: the body the worker wrote, not read, not copied
// (the size limit of every answer the HTTP client reads whole applies).
// The bodies of held fetches that this master holds at once, from their
// first byte in until the last one has gone out to the reader, are bounded
// by a budget of kRelayBudgetBytes: a body beyond waits at the worker's end
// of the connection, paused, with no thread held, until bodies before it
// have gone out (one larger than the budget goes alone).
// Finding the channel's worker when it is not cached still asks the leader
// on the caller's thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "platform/httpclient/byte_budget.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/server/api.h"
#include "services/syncmaster/direct_mq_proxy_cache.h"
#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster {

// A fetch without a deadline of its own ends after this long.
inline constexpr Duration kProxyFetchTimeout = seconds(120);
// Bytes of held fetches' answers that a master holds at once: two of the
// largest fetch answers a worker writes.
inline constexpr size_t kRelayBudgetBytes = size_t{32} << 20;

class directMQProxyService final : public DirectMQProxyServiceAPI {
 public:
  explicit directMQProxyService(Clock& clock = RealClock(), size_t relayBudgetBytes = kRelayBudgetBytes)
      : clock_(clock), channelToWorkerCache_(clock), relayBudget_(httpclient::ByteBudget::New(relayBudgetBytes)) {}
  // Waits for the held fetches' answers, which come at the latest when
  // their contexts end (the server's stop ends them).
  ~directMQProxyService() override;

  // Makes the master client; its failure is answered.
  Result<void> Initialize(logging::Service& logs, client::ClientCache& clientCache,
                          directMQProxyMasterAPI& master) override;

  // The reader's bearer token comes from the context (server::AuthTokenBearer);
  // without that value: 401 "unauthorized".
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channel) override;
  // The same fetch, held: done gets the worker's answer as it came, its
  // body not read (the reader judges it), or what GetDirectMQMessages would
  // fail with.
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channel, server::DirectMQAnswerDone done) override;
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) override;

  void RunSynchronizeMasterEndpoints(const Context& ctx) override;
  void RunMaintainWorkerCache(const Context& ctx) override;

  size_t CachedChannels() { return channelToWorkerCache_.Size(); }
  // Held fetches not yet answered.
  size_t HeldFetches();
  // The budget of relayed answers' bytes (held now, the most held).
  const httpclient::ByteBudget& RelayBudget() const { return *relayBudget_; }

 private:
  Result<std::shared_ptr<client::API>> getDirectMQWorkerForChannel(const Context& ctx, const std::string& channel,
                                                                   const std::string& token);
  // Logs a failed call and drops the channel's entry when the worker's
  // answer says the entry is stale; a cancellation does neither.
  void callFailed(const Context& ctx, const std::string& channel, const Error& err, const char* what);
  std::shared_ptr<client::API> masterClient();

  Clock& clock_;
  log::Logger log_;
  std::mutex mutex_;
  std::shared_ptr<client::API> masterClient_;
  directMQProxyMasterAPI* master_ = nullptr;
  channelToWorkerCache channelToWorkerCache_;
  std::shared_ptr<httpclient::ByteBudget> relayBudget_;
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  size_t held_ = 0;
};

// Whether a worker's answer means the proxy looked in the wrong place: 401,
// 412, 400 or 404.
bool isRemoveCacheEntryNeeded(const Error& err);

}  // namespace vivodareze::services::syncmaster
