#include "services/mqueue/direct/remote.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "client/client_master_api.h"
#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "platform/backoffkit/backoff.h"
#include "platform/runtime/executor.h"
#include "platform/log/logger.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/topic.h"

namespace vivodareze::services::mqueue::direct {

Result<std::shared_ptr<client::API>> Config::NewClient(client::ClientCache& cache,
                                                       std::optional<Time> tokenExpiresAt) const {
  client::Authentication auth;
  auth.TLS = Authentication;
  if (tokenExpiresAt) return cache.GetClient(MasterEndpoint, auth, false, *tokenExpiresAt);
  return cache.GetClient(MasterEndpoint, auth, false);
}

namespace {

// The holder's answer to a commit of an offset it does not hold, straight
// from the worker or passed on by a master (whose text may carry a prefix).
bool IsOffsetOutOfRange(const Error& err) {
  auto* status = dynamic_cast<const client::StatusError*>(Cause(err).node());
  return status != nullptr && status->message().find(DirectMQOffsetOutOfRangeError.Text()) != std::string::npos;
}

class RemoteQueue;
class RemoteConnection;

// A pause on ctx's clock that also ends when ctx does: `then` is called once,
// with true when the pause ran out, false when ctx ended first. Either way
// nothing of it is left with the clock afterwards, so a stopped reader does
// not keep its clients (and their connections) alive in a pending timer.
class ctxPause final : public Waiter, public std::enable_shared_from_this<ctxPause> {
 public:
  static void Start(const Context& ctx, Duration d, std::function<void(bool)> then) {
    auto p = std::make_shared<ctxPause>(ctx, std::move(then));
    p->self_ = p;  // until it has ended
    p->done_.Subscribe(p.get());
    std::weak_ptr<ctxPause> weak = p;
    auto timer = ctx.clock().AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->End(true);
    });
    {
      std::lock_guard lock(p->mu_);
      if (p->then_) p->timer_ = std::move(timer);
    }
    if (p->done_.Poll()) p->End(false);
  }

  ctxPause(const Context& ctx, std::function<void(bool)> then) : done_(ctx.Done()), then_(std::move(then)) {}

  // The context ended: under its event's lock, so the call goes to the
  // executor.
  void Notify() override {
    std::weak_ptr<ctxPause> weak = weak_from_this();
    auto end = [weak] {
      if (auto self = weak.lock()) self->End(false);
    };
    if (!Executor::Shared().Submit(end)) end();
  }

 private:
  void End(bool ran_out) {
    std::function<void(bool)> then;
    std::shared_ptr<ctxPause> keep;
    {
      std::lock_guard lock(mu_);
      if (!then_) return;
      then = std::move(then_);
      then_ = nullptr;
      keep = std::move(self_);
      if (timer_) timer_->Stop();
    }
    done_.Unsubscribe(this);
    then(ran_out);
  }

  std::mutex mu_;
  EventCase done_;
  std::function<void(bool)> then_;
  std::shared_ptr<ctxPause> self_;
  std::unique_ptr<TimerHandle> timer_;
};

class RemoteSubscription : public mqueue::MessageQueueSubscription,
                           public std::enable_shared_from_this<RemoteSubscription> {
 public:
  // fetchers: the holder's clients a fetch goes through, one endpoint each
  // (a fetch that waits on no thread reaches one endpoint; a failed one
  // goes to the next).
  RemoteSubscription(std::shared_ptr<RemoteConnection> conn, log::Logger log, std::shared_ptr<client::API> worker,
                     std::vector<std::shared_ptr<client::API>> fetchers, std::string topic, Time expires_at,
                     Clock& clock, mqueue::ReceiveBudget& budget)
      : conn_(std::move(conn)),
        log_(std::move(log)),
        worker_(std::move(worker)),
        fetchers_(std::move(fetchers)),
        topic_(std::move(topic)),
        expires_at_(expires_at),
        clock_(clock),
        budget_(budget) {}

  Result<void> Close() override {
    log_.Debug().Msg("directMQRemoteSubscription.Close");
    closed_.store(true);
    return Ok();
  }

  Result<mqueue::Delivery> Next(const Context& ctx) override;
  void NextAsync(const Context& ctx, std::function<void(Result<mqueue::Delivery>)> done) override;

 private:
  class heldFetch;
  using Done = std::function<void(Result<mqueue::Delivery>)>;
  using Ticket = mqueue::ReceiveBudget::Ticket;
  // Keeps the messages of a fetch, held against the budget with room (a
  // ticket of the room asked for ahead, none when none was).
  void keep(std::vector<client::DirectMQMessage> fetched, Ticket room);
  // The delivery of the next message of the last fetch, if one is left.
  std::optional<mqueue::Delivery> takeBuffered();
  // What Next answers without a fetch: the connection or the subscription
  // closed, or a message left from the last fetch.
  std::optional<Result<mqueue::Delivery>> answerWithoutFetch();
  void nextAsync(const Context& ctx, Done done, int fetches);
  void fetchAsync(const Context& ctx, Done done, int fetches);
  bool CloseIfExpired() {
    if (clock_.Now() > expires_at_) {
      (void)Close();
      return true;
    }
    return closed_.load();
  }
  bool ConnectionClosed() const;
  Result<void> Commit(const Context& ctx, int64_t offset);
  // A 401 closes the subscription and ends the retrying at once.
  Error Unauthorized(const char* message) {
    log_.Debug().Msg(message);
    (void)Close();
    return retry::Permanent(WithStack(mqueue::SubscriptionClosedError));
  }

  std::shared_ptr<RemoteConnection> conn_;
  log::Logger log_;
  std::shared_ptr<client::API> worker_;
  const std::vector<std::shared_ptr<client::API>> fetchers_;
  std::atomic<size_t> fetcher_{0};  // the one that answered last
  const std::string topic_;
  const Time expires_at_;
  Clock& clock_;
  mqueue::ReceiveBudget& budget_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  // The messages of the last fetch; those before next_ were handed out (the
  // bytes moved on, each entry left empty).
  std::vector<client::DirectMQMessage> messages_;
  size_t next_ = 0;
  // The bytes of the messages not handed out yet; each message handed out
  // takes its share along, given back when its last holder lets go.
  Ticket held_;
  // The room the next fetch asks for ahead.
  int64_t expect_ = 0;
};

class RemoteConnection : public mqueue::MessageQueueConnection,
                         public std::enable_shared_from_this<RemoteConnection> {
 public:
  RemoteConnection(std::shared_ptr<RemoteQueue> mq, log::Logger log) : mq_(std::move(mq)), log_(std::move(log)) {}

  bool CanTakeMoreData(const std::string&) override { return false; }
  void Close() override {
    log_.Debug().Msg("directMQRemoteConnection.Close");
    closed_.store(true);
  }
  bool IsClosed() const { return closed_.load(); }
  Result<void> CreateTopic(const Context&, const std::string&) override {
    log_.Debug().Msg("CreateTopic (not implemented)");
    return Failure(NotImplementedError);
  }
  Result<void> DeleteTopics(const std::vector<std::string>&) override {
    log_.Warn().Msg("DeleteTopics (not implemented)");
    return Failure(NotImplementedError);
  }
  int64_t GetMaxMessageSize() override {
    log_.Debug().Msg("GetMaxMessageSize");
    return kMaxMessageSize;
  }
  Result<void> Publish(const std::string&, mqueue::Bytes) override {
    log_.Warn().Msg("Publish (not implemented)");
    return Failure(NotImplementedError);
  }
  Result<std::shared_ptr<mqueue::MessageQueueSubscription>> Subscribe(const Context& ctx, const std::string& topic,
                                                                      const std::string& database,
                                                                      const std::string& collection,
                                                                      uint64_t shard_index) override;

 private:
  std::shared_ptr<RemoteQueue> mq_;
  log::Logger log_;
  std::atomic<bool> closed_{false};
};

class RemoteQueue : public DirectMQRemote, public std::enable_shared_from_this<RemoteQueue> {
 public:
  RemoteQueue(Config config, std::shared_ptr<client::ClientCache> cache, log::Logger log,
              std::shared_ptr<client::API> master, Clock& clock, mqueue::ReceiveBudget& budget)
      : config_(std::move(config)),
        cache_(std::move(cache)),
        log_(std::move(log)),
        master_(std::move(master)),
        clock_(clock),
        budget_(budget) {}

  std::shared_ptr<mqueue::MessageQueueConnection> Connect() override {
    log_.Debug().Msg("Connect");
    return std::make_shared<RemoteConnection>(shared_from_this(), log_);
  }

  bool ClientTokenRenewalNeeded() override {
    std::lock_guard lock(info_mu_);
    return NeedsRenewalLocked();
  }

  Result<void> RenewTokens(const Context& ctx) override;

  // The client of the masters with the newest token.
  std::shared_ptr<client::API> Master() {
    std::lock_guard lock(info_mu_);
    return master_;
  }
  client::ClientCache& cache() { return *cache_; }
  bool FixedEndpoints() const { return config_.MasterEndpoint.UseFixedEndpoints(); }
  Clock& clock() { return clock_; }
  mqueue::ReceiveBudget& budget() { return budget_; }

 private:
  bool NeedsRenewalLocked() {
    return expires_at_ == Time{} || expires_at_ - clock_.Now() < kTokenRenewalMargin;
  }

  Config config_;  // its token changes under token_mu_
  std::shared_ptr<client::ClientCache> cache_;
  log::Logger log_;
  std::mutex token_mu_;  // one renewal at a time
  std::mutex info_mu_;   // master_ and expires_at_
  std::shared_ptr<client::API> master_;
  Time expires_at_{};
  Clock& clock_;
  mqueue::ReceiveBudget& budget_;
};

Result<void> RemoteQueue::RenewTokens(const Context& ctx) {
  std::lock_guard renewal(token_mu_);
  Time expires_at;
  {
    std::lock_guard lock(info_mu_);
    if (!NeedsRenewalLocked()) {
      log_.Debug().Str("expires-at", record::Timestamp::FromTime(expires_at_).Format().value_or("")).Msg(
          "no renewal needed");
      return Ok();
    }
    expires_at = expires_at_;
  }
  auto c = config_.NewClient(*cache_, expires_at == Time{} ? std::nullopt : std::optional<Time>(expires_at));
  if (!c) {
    log_.Debug().Err(c.error()).Msg("failed to create client for renewing direct MQ token");
    return Failure(c.error());
  }
  if (auto r = (*c)->SynchronizeMasterEndpoints(ctx); !r) {
    log_.Debug().Err(r.error()).Msg("failed to synchronize master endpoints for renewing direct MQ token");
    return Failure(r.error());
  }
  auto token = (*c)->Master().RenewDirectMQToken(ctx, config_.Authentication.Client.ClientToken);
  if (!token) {
    log_.Debug().Err(token.error()).Msg("failed to renew direct MQ token");
    return Failure(token.error());
  }
  Time new_expiry = clock_.Now() + token->TokenTTL;
  config_.Authentication.Client.ClientToken = token->Token;
  // Later topic-endpoint requests go out with the new token: the old one
  // runs out on its own schedule.
  auto renewed = config_.NewClient(*cache_, new_expiry);
  {
    std::lock_guard lock(info_mu_);
    expires_at_ = new_expiry;
    if (renewed) master_ = *renewed;
  }
  log_.Info().Str("token-ttl", FormatDuration(token->TokenTTL)).Msg("Renewed direct MQ master token");
  return Ok();
}

Result<std::shared_ptr<mqueue::MessageQueueSubscription>> RemoteConnection::Subscribe(const Context& ctx,
                                                                                      const std::string& topic,
                                                                                      const std::string& database,
                                                                                      const std::string& collection,
                                                                                      uint64_t shard_index) {
  log::Logger log = log_.With().Str("topic", topic).Logger();
  log.Debug().Msg("Subscribe");
  auto master = mq_->Master();
  auto endpoint = master->Master().GetDirectMQTopicEndpoint(ctx, topic, database, collection,
                                                            static_cast<unsigned>(shard_index));
  if (!endpoint) {
    if (client::IsUnauthorized(endpoint.error())) {
      log.Debug().Msg("GetDirectMQTopicEndpoint unauthorized, closing connection");
      Close();
      return Failure(mqueue::ConnectionClosedError);
    }
    log.Debug().Err(endpoint.error()).Msg("GetDirectMQTopicEndpoint failed");
    return Failure(endpoint.error());
  }
  const Time expires_at = mq_->clock().Now() + endpoint->TokenTTL;
  client::Authentication auth;
  auth.TLS.Client.ClientToken = endpoint->Token;
  auth.TLS.CACertificate = endpoint->CACertificate;
  auto worker = mq_->cache().GetClient(client::ExternalEndpoints(endpoint->Endpoint, mq_->FixedEndpoints()), auth,
                                       false, expires_at);
  if (!worker) return Failure(worker.error());
  std::vector<std::shared_ptr<client::API>> fetchers;
  if (endpoint->Endpoint.size() <= 1) {
    fetchers.push_back(*worker);
  } else {
    for (const std::string& one : endpoint->Endpoint) {
      auto c = mq_->cache().GetClient(client::ExternalEndpoints(client::Endpoint{one}, mq_->FixedEndpoints()), auth,
                                      false, expires_at);
      if (!c) return Failure(c.error());
      fetchers.push_back(std::move(*c));
    }
  }
  log.Debug().Msg("returning subscription");
  return std::make_shared<RemoteSubscription>(shared_from_this(), std::move(log), std::move(*worker),
                                              std::move(fetchers), topic, expires_at, mq_->clock(),
                                              mq_->budget());
}

bool RemoteSubscription::ConnectionClosed() const { return conn_->IsClosed(); }

std::optional<mqueue::Delivery> RemoteSubscription::takeBuffered() {
  std::lock_guard lock(mu_);
  if (next_ >= messages_.size()) return std::nullopt;
  // Once per message: the record is not even built unless written.
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug()
        .Int("messages", static_cast<int64_t>(messages_.size() - next_))
        .Msg("got remaining messages, return first");
  }
  client::DirectMQMessage m = std::move(messages_[next_++]);
  const int64_t offset = m.Offset;
  // The message's bytes and its share of the budget go together.
  struct heldText {
    std::string text;
    Ticket share;
  };
  Ticket share = held_.Split(static_cast<int64_t>(m.Message.text.size()));
  auto held = std::make_shared<heldText>(heldText{std::move(m.Message.text), std::move(share)});
  mqueue::Bytes bytes(held, &held->text);
  return mqueue::Delivery{std::move(bytes),
                          [self = shared_from_this(), offset](const Context& c) { return self->Commit(c, offset); },
                          offset};
}

std::optional<Result<mqueue::Delivery>> RemoteSubscription::answerWithoutFetch() {
  if (ConnectionClosed()) {
    log_.Debug().Msg("connection is closed");
    return Failure(mqueue::ConnectionClosedError);
  }
  if (CloseIfExpired()) {
    log_.Debug().Msg("subscription is closed");
    return Failure(mqueue::SubscriptionClosedError);
  }
  if (auto d = takeBuffered()) return std::move(*d);
  return std::nullopt;
}

Result<mqueue::Delivery> RemoteSubscription::Next(const Context& ctx) {
  for (int fetches = 0;; ++fetches) {
    if (auto answer = answerWithoutFetch()) return std::move(*answer);
    if (fetches > 0 && trigger::WaitWithContext(ctx, kFetchPause) == trigger::Action::ContextDone) {
      return Failure(ctx.Err());
    }
    std::vector<client::DirectMQMessage> fetched;
    auto r = retry::RetryWithContext(
        ctx,
        [&](const Context& attempt) -> Result<void> {
          auto got = worker_->Worker().GetDirectMQMessages(attempt, topic_);
          if (!got) {
            if (client::IsUnauthorized(got.error())) return Failure(Unauthorized("Unauthorized fetch, closing subscription"));
            return Failure(got.error());
          }
          fetched = std::move(*got);
          return Ok();
        },
        kRemoteRetryTimeout);
    if (!r) return Failure(r.error());
    keep(std::move(fetched), Ticket());
  }
}

void RemoteSubscription::keep(std::vector<client::DirectMQMessage> fetched, Ticket room) {
  int64_t bytes = 0;
  for (const auto& m : fetched) bytes += static_cast<int64_t>(m.Message.text.size());
  // What the answer holds, whatever was asked for ahead: its bytes are here.
  if (room.bytes() > 0) {
    room.Resize(bytes);
  } else {
    room = budget_.Charge(bytes);
  }
  std::lock_guard lock(mu_);
  messages_ = std::move(fetched);
  next_ = 0;
  held_ = std::move(room);
  expect_ = bytes >= kWholeAnswerAfter ? kFetchBytes : 2 * bytes;
}

// One fetch without a waiting thread, tried again as Next's retry does: each
// attempt a held fetch of its own, the pauses timers on the clock that the
// end of ctx cuts short (answering the last error).
class RemoteSubscription::heldFetch : public std::enable_shared_from_this<heldFetch> {
 public:
  using Fetched = std::function<void(Result<void>)>;

  heldFetch(std::shared_ptr<RemoteSubscription> sub, Context ctx, Ticket room, Fetched done)
      : sub_(std::move(sub)),
        ctx_(std::move(ctx)),
        timeout_(Budget(ctx_)),
        perAttempt_(timeout_ / 2),
        backoff_({.initial_interval = std::chrono::milliseconds(500),
                  .randomization_factor = 0.5,
                  .multiplier = 1.5,
                  .max_interval = timeout_ / 3,
                  .max_elapsed_time = timeout_},
                 ctx_.clock()),
        room_(std::move(room)),
        done_(std::move(done)) {}

  void Attempt() {
    if (ctx_.IsDone()) return done_(Failure(ctx_.Err()));
    auto attempt = std::make_shared<CancelContext>(WithTimeout(ctx_, perAttempt_));
    const size_t which = sub_->fetcher_.load() % sub_->fetchers_.size();
    auto self = shared_from_this();
    sub_->fetchers_[which]->Worker().HoldDirectMQMessages(
        attempt->ctx, sub_->topic_,
        [self, attempt, which](Result<std::vector<client::DirectMQMessage>> got) {
          attempt->cancel();
          self->Answered(std::move(got), which);
        });
  }

 private:
  static Duration Budget(const Context& ctx) {
    Duration timeout = kRemoteRetryTimeout;
    if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, ctx.clock().Until(*deadline));
    return timeout;
  }

  void Answered(Result<std::vector<client::DirectMQMessage>> got, size_t which) {
    if (got) {
      sub_->keep(std::move(*got), std::move(room_));
      return done_(Ok());
    }
    Error err = got.error();
    if (client::IsUnauthorized(err)) {
      Error closed = sub_->Unauthorized("Unauthorized fetch, closing subscription");
      return done_(Failure(WithMessage(retry::GetCausePermanentError(closed), "permanent error")));
    }
    // The next attempt goes to the next endpoint.
    size_t expected = which;
    (void)sub_->fetcher_.compare_exchange_strong(expected, which + 1);
    std::optional<Duration> pause;
    if (timeout_ > Duration::zero() && !ctx_.IsDone()) pause = backoff_.NextBackOff();
    if (pause) {
      if (auto deadline = ctx_.Deadline(); deadline && ctx_.clock().Until(*deadline) < *pause) pause.reset();
    }
    if (!pause) return done_(Failure(err));
    auto self = shared_from_this();
    ctxPause::Start(ctx_, *pause, [self, err](bool ran_out) {
      if (ran_out) return self->Attempt();
      self->done_(Failure(err));
    });
  }

  const std::shared_ptr<RemoteSubscription> sub_;
  const Context ctx_;
  const Duration timeout_;
  const Duration perAttempt_;
  backoffkit::ExponentialBackOff backoff_;
  // The room asked for ahead, kept over the attempts.
  Ticket room_;
  const Fetched done_;
};

void RemoteSubscription::NextAsync(const Context& ctx, Done done) { nextAsync(ctx, std::move(done), 0); }

void RemoteSubscription::nextAsync(const Context& ctx, Done done, int fetches) {
  if (auto answer = answerWithoutFetch()) return done(std::move(*answer));
  if (fetches == 0) return fetchAsync(ctx, std::move(done), fetches);
  // The holder answered without a message: the next fetch a little later.
  auto self = shared_from_this();
  ctxPause::Start(ctx, kFetchPause, [self, ctx, done, fetches](bool ran_out) {
    if (!ran_out) return done(Failure(ctx.Err()));
    self->fetchAsync(ctx, done, fetches);
  });
}

void RemoteSubscription::fetchAsync(const Context& ctx, Done done, int fetches) {
  auto self = shared_from_this();
  auto start = [self, ctx, done, fetches](Ticket room) {
    auto fetch =
        std::make_shared<heldFetch>(self, ctx, std::move(room), [self, ctx, done, fetches](Result<void> fetched) {
          if (!fetched) return done(Failure(fetched.error()));
          self->nextAsync(ctx, done, fetches + 1);
        });
    fetch->Attempt();
  };
  int64_t expect;
  {
    std::lock_guard lock(mu_);
    expect = expect_;
  }
  if (expect == 0) return start(Ticket());
  // Waits on no thread until the process has room for the answer.
  budget_.Acquire(ctx, expect, [start, done](Result<Ticket> room) {
    if (!room) return done(Failure(room.error()));
    start(std::move(*room));
  });
}

Result<void> RemoteSubscription::Commit(const Context& ctx, int64_t offset) {
  if (ConnectionClosed()) {
    log_.Debug().Msg("connection is closed");
    return Failure(mqueue::ConnectionClosedError);
  }
  if (CloseIfExpired()) {
    log_.Debug().Msg("Commit fails: subscription is closed");
    return Failure(mqueue::SubscriptionClosedError);
  }
  if (log_.Enabled(log::Level::kDebug)) log_.Debug().Int("offset", offset).Msg("committing message");
  bool tried = false;
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto r = worker_->Worker().CommitDirectMQMessage(attempt, topic_, offset);
        if (r) return r;
        if (client::IsUnauthorized(r.error())) {
          return Failure(Unauthorized("Unauthorized commit, closing subscription"));
        }
        if (IsOffsetOutOfRange(r.error())) {
          // The holder no longer holds the offset, and never will again:
          // offsets only move forward. After a failed attempt it was most
          // likely that attempt that committed it, its answer lost on the
          // way; retrying would only hold up the reader for two minutes.
          if (tried) {
            log_.Debug().Int("offset", offset).Msg("commit already carried out by an earlier attempt");
            return Ok();
          }
          return Failure(retry::Permanent(r.error()));
        }
        tried = true;
        return r;
      },
      kRemoteRetryTimeout);
}

}  // namespace

Result<std::shared_ptr<DirectMQRemote>> NewDirectMessageQueueRemote(const Context& ctx, logging::Service* logs,
                                                                    std::shared_ptr<client::ClientCache> cache,
                                                                    Config config, RemoteOptions options) {
  // Without a logging service nothing is written, so no record is built.
  log::Logger log = logs ? logs->MustGetLogger("mq.direct.remote") : log::Logger().WithLevel(log::Level::kPanic);
  if (!cache) return Failure(New("client cache cannot be nil"));
  auto c = config.NewClient(*cache);
  if (!c) return Failure(c.error());
  if (auto r = (*c)->SynchronizeMasterEndpoints(ctx); !r) return Failure(r.error());
  log.Debug().Msg("Created remote direct MQ");
  Clock& clock = options.clock ? *options.clock : RealClock();
  mqueue::ReceiveBudget& budget = options.budget ? *options.budget : mqueue::ReceiveBudget::Process();
  return std::make_shared<RemoteQueue>(std::move(config), std::move(cache), std::move(log), std::move(*c), clock,
                                       budget);
}

}  // namespace vivodareze::services::mqueue::direct
