/*
 * Answers fetches and commits of a channel's messages from the local queue, which is asked for
 * anew through a callback on every call, so a queue that appears or changes later needs no second
 * Initialize. The waiting and the held fetch take the same path: find the queue, ask it, translate
 * its missing-channel error. One returns the answer, the other hands it to a callback. Initialize
 * has to come first, since it sets the callback and the hold time, and it takes no lock. Fetch and
 * commit do not look at the token list, so the caller checks the token before them.
 */
#include "services/syncworker/direct_mq_service.h"

#include <algorithm>
#include <optional>

#include "client/status_error.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/local.h"

namespace vivodareze::services::syncworker {

namespace {

// The local queue as the direct kind, or the failure to answer.
Result<std::shared_ptr<services::mqueue::direct::DirectLocalMQ>> LocalDirectQueue(const DirectMQService::LocalMQFunc& get_local_mq,
                                                               const log::Logger& log) {
  auto mq = get_local_mq();
  if (!mq) {
    log.Debug().Err(mq.error()).Msg("failed to get local MQ");
    return Failure(mq.error());
  }
  // The cast also gives null when the callback succeeds with a null pointer, so that case gets the
  // same 400 as a queue of another kind.
  auto dmq = std::dynamic_pointer_cast<services::mqueue::direct::DirectLocalMQ>(*mq);
  if (!dmq) return Failure(WithMessage(client::BadRequestError, "MQ is not direct"));
  return dmq;
}

// A failed fetch as the caller gets it, logged with the time that was left.
Error FetchFailure(const log::Logger& log, const Error& err, Duration left) {
  // Logged before the translation below, so the log keeps the queue's own error even where the
  // caller gets a 404.
  log.Debug().Err(err).Str("timeout", FormatDuration(left)).Msg("dmq.GetDirectMQMessages failed");
  if (Is(err, services::mqueue::direct::NoSuchChannelError)) {
    return WithMessage(client::NotFoundError, "channel not found");
  }
  return err;
}

}  // namespace

void DirectMQService::Initialize(logging::Service* logs, LocalMQFunc get_local_mq, Duration fetch_messages_timeout) {
  log_ = logs ? logs->MustGetLogger("worker.directMQ") : log::Logger();
  get_local_mq_ = std::move(get_local_mq);
  fetch_messages_timeout_ = fetch_messages_timeout;
}

Result<void> DirectMQService::SetDirectMQTopicToken(const Context&, const std::string& channel,
                                                    const std::string& token, Duration ttl) {
  token_list_.SetDirectMQTopicToken(channel, token, ttl);
  return Ok();
}

bool DirectMQService::IsDirectMQTokenValid(const std::string& channel, const std::string& token) {
  return token_list_.IsDirectMQTokenValid(channel, token);
}

Result<std::vector<services::mqueue::direct::DirectMQMessage>> DirectMQService::GetDirectMQMessages(const Context& ctx,
                                                                                 const std::string& channel) {
  // Declared outside the branch because call points into it: the derived context has to live until
  // the queue has answered.
  std::optional<CancelScope> bounded;
  const Context* call = &ctx;
  if (!ctx.Deadline()) {
    // The larger of the two wins: a hold of 5 s gives a bound of 120 s, a hold of 300 s gives 300
    // s, so the bound never cuts the hold short.
    bounded.emplace(WithTimeout(ctx, std::max(kMinFetchBound, fetch_messages_timeout_)));
    call = &bounded->ctx();
  }
  log::Logger log = log_.With().Str("topic", channel).Logger();
  auto dmq = LocalDirectQueue(get_local_mq_, log);
  if (!dmq) return Failure(dmq.error());

  auto messages = (*dmq)->GetDirectMQMessages(*call, channel, fetch_messages_timeout_);
  // The deadline can be dereferenced here: call is either a context that had one or the one
  // derived above.
  if (!messages) return Failure(FetchFailure(log, messages.error(), call->clock().Until(*call->Deadline())));
  return messages;
}

void DirectMQService::HoldDirectMQMessages(const Context& ctx, const std::string& channel,
                                           services::mqueue::direct::FetchDone done) {
  log::Logger log = log_.With().Str("topic", channel).Logger();
  auto dmq = LocalDirectQueue(get_local_mq_, log);
  // Without a queue, done runs on the calling thread before this method returns, so the caller
  // must be ready for that.
  if (!dmq) return done(Failure(dmq.error()));
  // The bound the waiting fetch derives, for the log line of a failure.
  const Time bound = ctx.Deadline() ? *ctx.Deadline()
                                    : ctx.clock().Now() + std::max(kMinFetchBound, fetch_messages_timeout_);
  (*dmq)->HoldFetch(ctx, channel, fetch_messages_timeout_,
                    [log, bound, &clock = ctx.clock(), done = std::move(done)](
                        services::mqueue::direct::FetchAnswer got) {
                      // The logger and the bound are copies, but the clock is held by reference
                      // and has to outlive the held fetch.
                      if (!got) return done(Failure(FetchFailure(log, got.error(), clock.Until(bound))));
                      done(std::move(got));
                    });
}

Result<void> DirectMQService::CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) {
  log::Logger log = log_.With().Str("topic", channel).Int("offset", offset).Logger();
  log.Debug().Msg("CommitDirectMQMessage");
  auto dmq = LocalDirectQueue(get_local_mq_, log);
  if (!dmq) return Failure(dmq.error());
  auto r = (*dmq)->CommitDirectMQMessage(ctx, channel, offset);
  if (!r) log.Debug().Err(r.error()).Msg("dmq.CommitDirectMQMessage failed");
  // An offset not held (committed already, or flushed) will never be held
  // again: answered 400, not as a temporary failure (500), so that a reader
  // whose earlier commit went through but lost its answer stops retrying and
  // learns why.
  if (!r && r.error() == services::mqueue::direct::DirectMQOffsetOutOfRangeError) {
    return Failure(client::NewStatusError(400, r.error().Text()));
  }
  return r;
}

}  // namespace vivodareze::services::syncworker
