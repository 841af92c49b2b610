/*
 * Keeps a task subscribed to its incoming channel and feeds the messages to a MessageSink. The
 * cycle is subscribe(), fetch(), arrived() and fetch() again; a lost subscription goes through
 * subscribeAgain() and a pause back to subscribe(). The steps are posted to the task's inbox, so
 * they share the loop's state without a lock, and subscription_ tells a current answer from a
 * stale one. An error that must end the task goes to the must_end callback, while a finished
 * context ends the loop quietly. runSubscribeAndReceive is the blocking form, which serves an
 * inbox of its own.
 */
#include "tasks/shard/receive_loop.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/task_inbox.h"
#include "tasks/shard/timed_job.h"

namespace vivodareze::tasks::shard {
namespace {

using services::mqueue::SubscriptionClosedError;

struct channelInfo {
  std::string_view name;            // "data" or "control"
  std::string_view expectedVersion;
};

channelInfo IncomingChannel(const ReceiveLoopOptions& o) {
  if (o.sender) return {"control", tasks::statemachine::kControlMessageVersion};
  return {"data", tasks::statemachine::kDataMessageVersion};
}

// The fields that name a message in the log lines of the loop.
void AddMessageFields(log::Event& e, bool sender, const tasks::statemachine::HeaderMessage& h) {
  e.Int("counter", h.Counter);
  if (sender) {
    e.Int("command", h.Command).Str("sender", h.SenderID);
  } else {
    e.Str("receiver", h.ReceiverID).Int("type", h.Type);
  }
}

// Handles one received message; answers the error that ends the task when
// the message must end it.
std::optional<Error> handleDelivery(const Context& ctx, const ReceiveLoopOptions& o, MessageSink& sink,
                                    services::mqueue::Delivery& delivery) {
  const channelInfo ch = IncomingChannel(o);
  auto header = tasks::statemachine::CreateHeaderMessage(delivery.Message);
  if (!header) {
    // Left uncommitted: it is the first message a task made again on this
    // channel reads, so say which one it is.
    o.log.Warn()
        .Err(header.error())
        .Str("channel", o.channel)
        .Int("offset", delivery.Offset)
        .Msg("failed to decode HeaderMessage");
    sink.ChangeState(kFail, {"failed to decode HeaderMessage"});
    return Wrap(header.error(), "failed to decode HeaderMessage");
  }
  // Checked before the sink sees the message; a mismatch fails the task and leaves the message
  // uncommitted, as a header that cannot be decoded does.
  if (header->MessageVersion != ch.expectedVersion) {
    auto e = o.log.Error();
    AddMessageFields(e, o.sender, *header);
    e.Str("expectedVersion", ch.expectedVersion)
        .Str("version", header->MessageVersion)
        .Str("channel", o.channel)
        .Int("offset", delivery.Offset)
        .Msg(o.sender ? "invalid message version. Ignoring message" : "invalid message version");
    std::string reason = fmt::format("invalid message version {}", header->MessageVersion);
    sink.ChangeState(kFail, {reason});
    return New(reason);
  }
  sink.ProcessMessage(ctx, *header);
  if (!delivery.Commit) return std::nullopt;
  // Committed only after processing, so a task that dies in between has not given the message up.
  // A failed commit is logged and the loop goes on.
  if (auto r = delivery.Commit(ctx); !r) {
    auto e = o.log.Error();
    e.Err(r.error());
    AddMessageFields(e, o.sender, *header);
    e.Msg("commit message failed");
  }
  return std::nullopt;
}

// The loop's state; every method but the fetch's answer runs on the task's
// thread, one at a time.
class loopImpl final : public receiveLoop, public std::enable_shared_from_this<loopImpl> {
 public:
  loopImpl(const Context& ctx, ReceiveLoopOptions options, MessageSink& sink, std::function<void(Error)> must_end)
      : ctx_(ctx),
        inbox_(InboxOf(ctx)),
        options_(std::move(options)),
        sink_(sink),
        mustEnd_(std::move(must_end)),
        channel_(IncomingChannel(options_)) {}

  // Not part of the constructor, because post() needs weak_from_this(), which works only once a
  // shared_ptr owns the loop.
  void Start() { (void)post([this] { subscribe(); }); }

  void Stop() override {
    // Set first, so that jobs already waiting in the inbox do nothing when their turn comes.
    stopped_ = true;
    if (pause_) pause_->Stop();
    pause_.reset();
    closeSubscription();
  }

 private:
  // Runs fn on the task's thread unless the loop was stopped meanwhile.
  bool post(std::function<void()> fn) {
    // A queued job does not keep the loop alive. Once it runs, the locked pointer holds the loop
    // until fn returns, which is why the callers may capture a plain this.
    std::weak_ptr<loopImpl> weak = weak_from_this();
    return inbox_->Post([weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && !self->stopped_) fn();
    });
  }
  timedJob::Runner runner() {
    return [this](std::function<void()> job) { return post(std::move(job)); };
  }

  // Runs fn after the wait (and, when given, when the trigger fires first).
  void after(Duration wait, std::function<void()> fn, trigger::Trigger* wake = nullptr) {
    // There is one pause at a time: a new one replaces the one before.
    if (pause_) pause_->Stop();
    pause_ = timedJob::Start(
        ctx_.clock(), wait,
        [fn = std::move(fn)]() -> std::optional<Duration> {
          fn();
          return std::nullopt;
        },
        runner(), wake);
  }

  void subscribe() {
    if (ctx_.IsDone()) return;
    conn_ = options_.remoteMQ->Connect();
    options_.log.Debug().Str("channel", options_.channel).Msgf("subscribing to {} channel", channel_.name);
    std::shared_ptr<services::mqueue::MessageQueueSubscription> sub;
    // Holds the task's thread until a subscription succeeds, the retries run out or the context
    // ends. The count passed along is how many attempt timeouts fit into the whole timeout.
    auto subscribed = retry::RetryWithContext(
        ctx_,
        [&](const Context& attempt) -> Result<void> {
          auto s = conn_->Subscribe(attempt, options_.channel, options_.database, options_.collection,
                                    options_.shardIndex);
          if (s) {
            sub = *s;
            return Ok();
          }
          options_.log.Debug().Err(s.error()).Msgf("Failed to subscribe to MQ {} channel", channel_.name);
          // Every refusal is tried again, unless the master says that the
          // peer's synchronization has failed: that will not change.
          Error err = retry::GetCausePermanentError(s.error());
          // The state changes before the retries stop, so the sink already knows the reason when
          // end() reports the error; the permanent mark is what stops them.
          if (IsFailedError(err)) {
            sink_.ChangeState(kFail, {"peer's task failed"});
            err = retry::Permanent(err);
          }
          return Failure(Wrap(err, "Subscribe failed"));
        },
        kSubscribeTimeout, {static_cast<int>(kSubscribeTimeout / kSubscribeAttemptTimeout)});
    if (!subscribed) {
      closeSubscription();
      // Stopping while subscribing is no failure of the task.
      if (ctx_.IsDone()) return;
      end(Wrap(subscribed.error(), fmt::format("subscribe to {} channel failed", channel_.name)));
      return;
    }
    options_.log.Debug().Str("channel", options_.channel).Msgf("subscribed to {} channel", channel_.name);
    sub_ = std::move(sub);
    // Raised here and on each close, so no two subscriptions share a number: the first is 1, its
    // close makes 2, the next is 3, and a late answer for 1 matches nothing.
    ++subscription_;
    fetch();
  }

  // Asks for the next message; the sender first waits while its data
  // channel cannot take more.
  void fetch() {
    if (ctx_.IsDone()) return;
    // The pause ends early when the sink's trigger fires, and fetch() then asks again, so waking
    // up too soon does no harm.
    if (options_.sender && !sink_.CanTakeMoreData()) {
      after(kCanTakeMoreDataPause, [this] { fetch(); }, sink_.PublishedTrigger());
      return;
    }
    auto next = std::make_shared<CancelContext>(WithTimeout(ctx_, kNextMessageTimeout));
    std::weak_ptr<loopImpl> weak = weak_from_this();
    const uint64_t subscription = subscription_;
    // The subscription lives until its answer came.
    sub_->NextAsync(next->ctx, [weak, next, subscription, sub = sub_](Result<services::mqueue::Delivery> got) {
      // The answer may come on another thread, so it touches no loop state here: it releases the
      // timeout's context and posts the rest to the task's thread.
      next->cancel();
      auto self = weak.lock();
      if (!self) return;
      // A std::function must be copyable; sharing the answer lets it be moved into arrived()
      // instead of copied.
      auto answer = std::make_shared<Result<services::mqueue::Delivery>>(std::move(got));
      (void)self->post([self = self.get(), answer, subscription] {
        if (subscription == self->subscription_) self->arrived(std::move(*answer));
      });
    });
  }

  void arrived(Result<services::mqueue::Delivery> delivery) {
    // Looked at before the delivery, so a fetch cut short by the end of the context is neither
    // reported as a failure nor followed by a new subscription.
    if (ctx_.IsDone()) {
      if (!options_.sender) options_.log.Debug().Err(ctx_.Err()).Msg("subscribeAndReceive: Context produced an error");
      closeSubscription();
      return;
    }
    if (!delivery) {
      if (Cause(delivery.error()) == SubscriptionClosedError) {
        options_.log.Debug().Msg("subscription has been closed");
      } else {
        options_.log.Debug().Err(delivery.error()).Msg("Failed to get next message from MQ");
      }
      subscribeAgain(delivery.error());
      return;
    }
    if (auto err = handleDelivery(ctx_, options_, sink_, *delivery)) {
      closeSubscription();
      end(*err);
      return;
    }
    fetch();
  }

  // The subscription ended with err (empty: no error): a new one after the
  // back-off's pause.
  void subscribeAgain(const Error& err) {
    closeSubscription();
    // A closed subscription and a cancelled call are normal ends: they still lead to a new
    // subscription, but without an error in the log.
    const bool failed = err && Cause(err) != SubscriptionClosedError && Cause(err) != ErrCanceled;
    if (failed) {
      options_.log.Error().Err(err).Msg(options_.sender ? "Failed to receive messages on control channel"
                                                        : "Failed to receive messages on data channel");
    }
    // The pause is kept for the next failure, which grows from it.
    wait_ = subscribeAndReceiveBackoff(wait_, err);
    after(wait_, [this] { subscribe(); });
  }

  void closeSubscription() {
    ++subscription_;  // a fetch still out is answered to no one
    // The subscription goes before the connection it was made on. The null checks let this run
    // again after everything is closed, as when Stop follows a failure.
    if (sub_) (void)sub_->Close();
    sub_.reset();
    if (conn_) conn_->Close();
    conn_.reset();
  }

  // Only reports. The callers schedule nothing afterwards, so the loop rests until its owner calls
  // Stop.
  void end(const Error& err) {
    if (mustEnd_) mustEnd_(Wrap(err, "subscribeAndReceive failed such that task must be ended"));
  }

  const Context ctx_;
  const std::shared_ptr<taskInbox> inbox_;
  const ReceiveLoopOptions options_;
  // Held by reference, so the sink must outlive the loop's last job.
  MessageSink& sink_;
  const std::function<void(Error)> mustEnd_;
  const channelInfo channel_;
  std::atomic<bool> stopped_{false};
  // Only a seed for the back-off, whose result is raised to at least kMinSubscribeBackoff.
  Duration wait_ = std::chrono::milliseconds(1);
  std::shared_ptr<services::mqueue::MessageQueueConnection> conn_;
  std::shared_ptr<services::mqueue::MessageQueueSubscription> sub_;
  uint64_t subscription_ = 0;
  std::shared_ptr<timedJob> pause_;
};

}  // namespace

bool IsFailedError(const Error& err) {
  return client::IsStatusErrorWithCode(err, 404, {"shard's status failed"});
}

// The previous pause counts only after a real failure: 100 ms becomes 150 ms, then is held between
// the two limits. A closed subscription, a cancelled call or no error gives a fixed pause instead.
Duration subscribeAndReceiveBackoff(Duration previous, const Error& err) {
  if (err && Cause(err) == SubscriptionClosedError) return kSubscribeAfterClosed;
  if (!err || Cause(err) == ErrCanceled) return kMinSubscribeBackoff;
  auto next = std::chrono::duration_cast<Duration>(previous * 1.5);
  return std::clamp(next, Duration(kMinSubscribeBackoff), Duration(kMaxSubscribeBackoff));
}

// The context must carry the task's inbox, since the steps of the loop are posted there.
std::shared_ptr<receiveLoop> startSubscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& options,
                                                      MessageSink& sink, std::function<void(Error)> must_end) {
  auto loop = std::make_shared<loopImpl>(ctx, options, sink, std::move(must_end));
  loop->Start();
  return loop;
}

// The calling thread serves the inbox, so messages are handled on it and the callback may write to
// the locals by reference.
Result<void> runSubscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& options, MessageSink& sink) {
  auto inbox = std::make_shared<taskInbox>();
  Error ended;
  Event must_end;
  auto loop = startSubscribeAndReceive(WithInbox(ctx, inbox), options, sink, [&](Error err) {
    ended = std::move(err);
    must_end.Fire();
  });
  EventCase end_case(must_end);
  ContextCase done(ctx);
  Waitable* sources[] = {&end_case, &done};
  (void)inbox->ServeUntil(sources);
  // Stopped before the inbox closes and before the locals go away, so leftover jobs cannot reach
  // them.
  loop->Stop();
  inbox->Close();
  // Empty when the context ended the wait, so being stopped from outside counts as success.
  if (ended) return Failure(ended);
  return Ok();
}

}  // namespace vivodareze::tasks::shard
