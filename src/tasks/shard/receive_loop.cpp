#include "tasks/shard/receive_loop.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"

namespace vivodareze::tasks::shard {
namespace {

using services::mqueue::SubscriptionClosedError;

struct Channel {
  std::string_view name;            // "data" or "control"
  std::string_view expectedVersion;
};

Channel IncomingChannel(const ReceiveLoopOptions& o) {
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

// Handles one received message; answers an outcome when the subscription
// must end because of it.
std::optional<SubscriptionOutcome> handleDelivery(const Context& ctx, const ReceiveLoopOptions& o, MessageSink& sink,
                                                  services::mqueue::Delivery& delivery) {
  const Channel ch = IncomingChannel(o);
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
    return SubscriptionOutcome{true, Wrap(header.error(), "failed to decode HeaderMessage")};
  }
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
    return SubscriptionOutcome{true, New(reason)};
  }
  sink.ProcessMessage(ctx, *header);
  if (!delivery.Commit) return std::nullopt;
  if (auto r = delivery.Commit(ctx); !r) {
    auto e = o.log.Error();
    e.Err(r.error());
    AddMessageFields(e, o.sender, *header);
    e.Msg("commit message failed");
  }
  return std::nullopt;
}

}  // namespace

bool IsFailedError(const Error& err) {
  return client::IsStatusErrorWithCode(err, 404, {"shard's status failed"});
}

Duration subscribeAndReceiveBackoff(Duration previous, const Error& err) {
  if (err && Cause(err) == SubscriptionClosedError) return kSubscribeAfterClosed;
  if (!err || Cause(err) == ErrCanceled) return kMinSubscribeBackoff;
  auto next = std::chrono::duration_cast<Duration>(previous * 1.5);
  return std::clamp(next, Duration(kMinSubscribeBackoff), Duration(kMaxSubscribeBackoff));
}

Result<void> runSubscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& options, MessageSink& sink) {
  Duration wait = std::chrono::milliseconds(1);
  for (;;) {
    SubscriptionOutcome outcome = subscribeAndReceive(ctx, options, sink);
    if (outcome.mustEnd) {
      return Failure(Wrap(outcome.err, "subscribeAndReceive failed such that task must be ended"));
    }
    const bool failed = outcome.err && Cause(outcome.err) != SubscriptionClosedError && Cause(outcome.err) != ErrCanceled;
    if (failed) {
      options.log.Error().Err(outcome.err).Msg(options.sender ? "Failed to receive messages on control channel"
                                                              : "Failed to receive messages on data channel");
    }
    wait = subscribeAndReceiveBackoff(wait, outcome.err);
    if (trigger::WaitWithContext(ctx, wait) == trigger::Action::ContextDone) return Ok();
  }
}

SubscriptionOutcome subscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& o, MessageSink& sink) {
  const Channel ch = IncomingChannel(o);
  std::shared_ptr<services::mqueue::MessageQueueConnection> conn = o.remoteMQ->Connect();
  Defer close_connection([&] { conn->Close(); });
  o.log.Debug().Str("channel", o.channel).Msgf("subscribing to {} channel", ch.name);

  std::shared_ptr<services::mqueue::MessageQueueSubscription> sub;
  auto subscribed = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto s = conn->Subscribe(attempt, o.channel, o.database, o.collection, o.shardIndex);
        if (s) {
          sub = *s;
          return Ok();
        }
        o.log.Debug().Err(s.error()).Msgf("Failed to subscribe to MQ {} channel", ch.name);
        // Every refusal is tried again, unless the master says that the
        // peer's synchronization has failed: that will not change.
        Error err = retry::GetCausePermanentError(s.error());
        if (IsFailedError(err)) {
          sink.ChangeState(kFail, {"peer's task failed"});
          err = retry::Permanent(err);
        }
        return Failure(Wrap(err, "Subscribe failed"));
      },
      kSubscribeTimeout, {static_cast<int>(kSubscribeTimeout / kSubscribeAttemptTimeout)});
  if (!subscribed) {
    // Stopping while subscribing is no failure of the task.
    if (ctx.IsDone()) return {false, ctx.Err()};
    return {true, Wrap(subscribed.error(), fmt::format("subscribe to {} channel failed", ch.name))};
  }
  o.log.Debug().Str("channel", o.channel).Msgf("subscribed to {} channel", ch.name);
  // Declared after the connection's: closed before it.
  Defer close_subscription([&] { (void)sub->Close(); });

  for (;;) {
    if (o.sender) {
      trigger::Trigger* published = sink.PublishedTrigger();
      while (!ctx.IsDone() && !sink.CanTakeMoreData()) {
        auto waited = published != nullptr ? trigger::WaitWithContextAndTrigger(ctx, kCanTakeMoreDataPause, *published)
                                           : trigger::WaitWithContext(ctx, kCanTakeMoreDataPause);
        if (waited == trigger::Action::ContextDone) break;
      }
    }
    Result<services::mqueue::Delivery> delivery = [&] {
      CancelScope next(WithTimeout(ctx, kNextMessageTimeout));
      return sub->Next(next.ctx());
    }();
    if (ctx.IsDone()) {
      if (!o.sender) o.log.Debug().Err(ctx.Err()).Msg("subscribeAndReceive: Context produced an error");
      return {false, ctx.Err()};
    }
    if (!delivery) {
      if (Cause(delivery.error()) == SubscriptionClosedError) {
        o.log.Debug().Msg("subscription has been closed");
      } else {
        o.log.Debug().Err(delivery.error()).Msg("Failed to get next message from MQ");
      }
      return {false, delivery.error()};
    }
    if (auto end = handleDelivery(ctx, o, sink, *delivery)) return *end;
  }
}

}  // namespace vivodareze::tasks::shard
