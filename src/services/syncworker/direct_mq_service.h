// Serves the worker's local direct queue to the readers of the other data
// center: the masters of this data center call fetch and commit on their
// behalf, each request admitted by the channel's token (DirectMQTokenList).
// A fetch holds no lock of this service while it waits for messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/direct/held_fetch.h"
#include "services/mqueue/direct/topic.h"
#include "services/mqueue/mqueue.h"
#include "services/syncworker/direct_mq_token_list.h"

namespace vivodareze::services::syncworker {

// A fetch without a deadline of its own is bounded by at least this.
inline constexpr Duration kMinFetchBound = seconds(120);

class DirectMQService {
 public:
  using LocalMQFunc = std::function<Result<std::shared_ptr<services::mqueue::MessageQueue>>()>;

  explicit DirectMQService(Clock& clock) : token_list_(clock) {}

  void Initialize(logging::Service* logs, LocalMQFunc get_local_mq, Duration fetch_messages_timeout);

  // Stores the channel's token; always succeeds.
  Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channel, const std::string& token,
                                     Duration ttl);
  bool IsDirectMQTokenValid(const std::string& channel, const std::string& token);
  // The channel's uncommitted messages, waiting up to the fetch time-out for
  // some. 503 before the local queue exists, 400 "MQ is not direct", 404
  // "channel not found" for a channel without a topic.
  Result<std::vector<services::mqueue::direct::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& channel);
  // The same answers at the same times, handed to done once, and no thread
  // waits meanwhile (see HoldFetch of the local queue): the fetch's end
  // never comes later than that bound, so no context is derived for it.
  void HoldDirectMQMessages(const Context& ctx, const std::string& channel,
                            services::mqueue::direct::FetchDone done);
  // Drops the channel's messages up to the offset. An unknown channel gives
  // the queue's "no such channel" error unchanged (not a 404).
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset);

 private:
  log::Logger log_;
  LocalMQFunc get_local_mq_;
  DirectMQTokenList token_list_;
  Duration fetch_messages_timeout_{};
};

}  // namespace vivodareze::services::syncworker
