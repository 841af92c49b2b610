// The reading side of the direct queue: a task subscribes to one topic held
// in the other data center and polls it over HTTP through that data center's
// masters, which pass each call on to the worker that holds the topic. The
// queue also keeps the client token of those masters alive.
#pragma once

#include <memory>

#include "client/client_cache.h"
#include "client/endpoint.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/receive_budget.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::logging {
class Service;
}

namespace vivodareze::services::mqueue::direct {

// How the remote queue reaches the other data center's masters.
struct Config {
  // The other data center's master endpoints, external, with the worker's
  // fixed-endpoints setting.
  client::ExternalEndpoints MasterEndpoint{client::Endpoint{}};
  // A client certificate and key or a client token, and the CA the masters
  // are verified against.
  tasks::TLSAuthentication Authentication;

  // The cache's client for the masters with these credentials (certificates
  // verified). tokenExpiresAt, when known, lets the cache drop the client once
  // the token has run out.
  Result<std::shared_ptr<client::API>> NewClient(client::ClientCache& cache,
                                                 std::optional<Time> tokenExpiresAt = std::nullopt) const;
};

// How long fetches and commits are retried before their failure is answered.
inline constexpr Duration kRemoteRetryTimeout = std::chrono::seconds(120);
// The pause between two fetches of one Next call.
inline constexpr Duration kFetchPause = std::chrono::milliseconds(100);
// A client token this close to its expiry is renewed.
inline constexpr Duration kTokenRenewalMargin = std::chrono::hours(2);

// An answer of at least this much says the topic has more on the way: the
// next fetch asks the receive budget for room for a whole answer
// (kFetchBytes) before it goes out. After a smaller one it asks for twice
// what that one held, so that idle and streaming topics, whose fetches are
// held open for seconds, hold little of the budget.
inline constexpr int64_t kWholeAnswerAfter = int64_t{1} << 20;

struct RemoteOptions {
  // The clock of token and subscription expiry; the real one when null.
  Clock* clock = nullptr;
  // What fetch answers and their messages are held against; the process's
  // one when null.
  mqueue::ReceiveBudget* budget = nullptr;
};

// A MessageQueue that subscribes only; RenewTokens keeps the masters' client
// token alive. logs may be null.
class DirectMQRemote : public mqueue::MessageQueue {
 public:
  // Whether the client token's expiry is unknown or less than 2 hours away.
  virtual bool ClientTokenRenewalNeeded() = 0;
};

Result<std::shared_ptr<DirectMQRemote>> NewDirectMessageQueueRemote(const Context& ctx, logging::Service* logs,
                                                                    std::shared_ptr<client::ClientCache> cache,
                                                                    Config config, RemoteOptions options = {});

}  // namespace vivodareze::services::mqueue::direct
