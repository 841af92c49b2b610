// The receive-inventory task: reading the source's updates and applying the
// newest one.
#include "tasks/inventory/receive_inventory.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/sync_status.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/system_collections.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/event.h"
#include "platform/runtime/task_group.h"
#include "services/mqueue/errors.h"
#include "tasks/inventory/metrics.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::inventory {

// The clock must not be null, as the root context is built on it. A missing coordinatorStatus is
// replaced by a fresh tracker. Everything Run starts hangs off root_, so cancelling it is enough
// to stop the worker.
receiveInventory::receiveInventory(ReceiveInventoryOptions options)
    : task_(std::move(options.task)),
      cluster_(std::move(options.cluster)),
      masterClient_(std::move(options.masterClient)),
      coordinatorStatus_(options.coordinatorStatus != nullptr ? *options.coordinatorStatus
                                                              : sorveldb::CoordinatorTracker()),
      minReplicationFactor_(options.minReplicationFactor),
      maxReplicationFactor_(options.maxReplicationFactor),
      log_(std::move(options.log)),
      statusAPI_(std::move(options.statusAPI)),
      remoteMQ_(std::move(options.remoteMQ)),
      root_(WithCancel(Context::Background(*options.clock))) {}

// Cancels but does not wait. Run uses this object's members, so it must have returned before the
// worker is destroyed.
receiveInventory::~receiveInventory() { root_.cancel(); }

// The master client, status API and queue are later used without a null check, so a missing one is
// refused here, before a worker exists.
Result<std::shared_ptr<receiveInventory>> NewReceiveInventoryWorker(ReceiveInventoryOptions options) {
  if (!options.cluster) return Failure(New("cluster cannot be nil"));
  if (!options.masterClient) return Failure(New("master client cannot be nil"));
  if (!options.statusAPI) return Failure(New("status API cannot be nil"));
  if (!options.remoteMQ) return Failure(New("remote message queue cannot be nil"));
  return std::make_shared<receiveInventory>(std::move(options));
}

// The tracker must see the error first: the next line moves it into the wrapped one.
Error receiveInventory::track(const log::Logger& log, Error err, std::string_view context) {
  coordinatorStatus_.Track(log, err);
  return Wrap(std::move(err), std::string(context));
}

// Forgetting the last reported total makes the next applyUpdate report it again, unless that total
// is 0.
Result<void> receiveInventory::CleanUp(const Context&) {
  lastKnownNumberOfShards_ = 0;
  return Ok();
}

Result<void> receiveInventory::RenewTokens(const Context& ctx) { return remoteMQ_->RenewTokens(ctx); }

// With true this returns only after Run has finished, so it needs a Run that was started and must
// not be called from within it. With false it only asks for the end.
void receiveInventory::Stop(bool wait_until_finished) {
  root_.cancel();
  if (wait_until_finished) finished_.Wait();
}

Result<void> receiveInventory::Run() {
  // The reader puts updates into the slot and the applier takes them out. It is declared outside
  // the group's block so that it outlives both tasks.
  UpdateSlot slot;
  Result<void> result;
  {
    TaskGroup group(root_.ctx);
    group.Go([&](const Context& ctx) -> Result<void> {
      auto r = runSubscribeAndReceive(ctx, slot);
      // Without a reader nothing new can arrive: the applier ends too.
      group.Cancel();
      if (!r) return Failure(Wrap(r.error(), "runSubscribeAndReceive failed"));
      return Ok();
    });
    group.Go([&](const Context& ctx) -> Result<void> {
      processUpdateMessages(ctx, slot);
      return Ok();
    });
    result = group.Wait();
  }
  // Fired after the group is gone, so whoever waits in Stop(true) finds neither task still
  // running.
  finished_.Fire();
  return result;
}

// Each round opens a new connection and subscription. Only a subscribe that keeps failing ends the
// task; a closed subscription or a failed read leads to another round.
Result<void> receiveInventory::runSubscribeAndReceive(const Context& ctx, UpdateSlot& slot) {
  for (;;) {
    ReceiveOutcome outcome = subscribeAndReceive(ctx, slot);
    if (outcome.mustEnd) {
      if (!outcome.err) return Ok();
      return Failure(Wrap(outcome.err, "subscribeAndReceive failed such that task must be ended"));
    }
    // A closed subscription or a cancellation is expected, so the next round follows after 1 ms.
    // Other errors are logged and wait a full second, which keeps a broken connection from causing
    // a tight loop.
    Duration pause = milliseconds(1);
    if (outcome.err && Cause(outcome.err) != services::mqueue::SubscriptionClosedError && Cause(outcome.err) != ErrCanceled) {
      log_.Error().Err(outcome.err).Msg("Failed to receive messages");
      pause = seconds(1);
    }
    // Also the normal way out: after a Stop the wait reports the finished context and the reader
    // ends without an error.
    if (trigger::WaitWithContext(ctx, pause) == trigger::Action::ContextDone) return Ok();
  }
}

ReceiveOutcome receiveInventory::subscribeAndReceive(const Context& ctx, UpdateSlot& slot) {
  const std::string& channel = task_.Channels.Data;
  std::shared_ptr<services::mqueue::MessageQueueConnection> conn = remoteMQ_->Connect();
  struct CloseConnection {
    std::shared_ptr<services::mqueue::MessageQueueConnection>& c;
    ~CloseConnection() { c->Close(); }
  } close_connection{conn};
  log_.Debug().Str("channel", channel).Msg("subscribing to data channel");
  std::shared_ptr<services::mqueue::MessageQueueSubscription> sub;
  auto subscribed = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto s = conn->Subscribe(attempt, channel, "", "", 0);
        if (!s) {
          log_.Debug().Err(s.error()).Msg("Failed to subscribe to MQ data channel");
          // A refusal marked permanent is tried again like any other.
          return Failure(Wrap(retry::GetCausePermanentError(s.error()), "Subscribe failed"));
        }
        sub = *s;
        return Ok();
      },
      kSubscribeTimeout);
  if (!subscribed) {
    // Stopped while subscribing: the task ends without a failure.
    if (ctx.IsDone()) return {false, ctx.Err()};
    return {true, Wrap(subscribed.error(), "subscribe to data channel failed")};
  }
  // Declared only after a successful subscribe, because sub is null until then. Locals are
  // destroyed in reverse order, so the subscription is closed before its connection.
  struct CloseSubscription {
    std::shared_ptr<services::mqueue::MessageQueueSubscription>& s;
    ~CloseSubscription() { (void)s->Close(); }
  } close_subscription{sub};
  log_.Debug().Str("channel", channel).Msg("subscribed to data channel");
  // Lives as long as this subscription, so chunks of two subscriptions are never joined into one
  // update.
  tasks::statemachine::DataMessage accumulator;
  for (;;) {
    // Every read gets its own timeout, and the scope ends with the loop pass.
    CancelScope next(WithTimeout(ctx, kNextMessageTimeout));
    auto delivery = sub->Next(next.ctx());
    // The outer context is checked before the delivery, so a stop takes precedence even over a
    // message that has just arrived; that message is not handled.
    if (ctx.Done().Fired()) return {false, ctx.Err()};
    if (!delivery) {
      if (Cause(delivery.error()) == services::mqueue::SubscriptionClosedError) {
        log_.Debug().Msg("subscription has been closed");
      } else {
        log_.Debug().Err(delivery.error()).Msg("Failed to get next message from MQ");
      }
      return {false, delivery.error()};
    }
    handleQueueMessage(ctx, *delivery, accumulator, slot);
  }
}

// Collects chunks until an update is complete, drops those with a foreign version and pings, and
// passes the rest to the applier through the slot. Problems are logged and not returned, so one
// unreadable message does not end the subscription.
void receiveInventory::handleQueueMessage(const Context& ctx, services::mqueue::Delivery& delivery,
                                          tasks::statemachine::DataMessage& accumulator, UpdateSlot& slot) {
  // Committed on every way out: an update is never read twice, also when it
  // is replaced in the slot or cannot be read at all.
  struct Commit {
    const Context& ctx;
    services::mqueue::Delivery& d;
    const log::Logger& log;
    ~Commit() {
      if (!d.Commit) return;
      if (auto r = d.Commit(ctx); !r) log.Error().Err(r.error()).Msg("Commit message failed");
    }
  } commit{ctx, delivery, log_};
  auto header = tasks::statemachine::CreateHeaderMessage(delivery.Message);
  if (!header) {
    log_.Warn().Err(header.error()).Msg("Failed to decode HeaderMessage");
    return;
  }
  auto message = std::make_shared<UpdateMessage>();
  auto collected = accumulator.ChunkCollector(*header, *message);
  if (!collected) {
    log_.Error().Err(collected.error()).Msg("failed to decode UpdateMessage");
    return;
  }
  if (!collected->complete) return;
  // Reset before the checks below, so a ping or an ignored version does not leave old data for the
  // next update.
  accumulator = tasks::statemachine::DataMessage{};
  log_.Debug().Str("version", message->MessageVersion).Msg("received update message");
  if (message->MessageVersion != kUpdateMessageVersion) {
    log_.Warn().Msgf("Expected message version '{}', got '{}'. Ignoring message", kUpdateMessageVersion,
                     message->MessageVersion);
    return;
  }
  // Pings are counted as received because the count comes before the ping check; messages with
  // another version are not.
  ReceiveInventoryUpdates().Inc();
  if (message->IsPing()) {
    log_.Debug().Msg("Ignored ping message");
    return;
  }
  slot.Put(std::move(message));
}

// Collections that need no synchronization add nothing. With a collection of 2 shards and one of 1
// shard, both to be synchronized, the total is 3.
int64_t receiveInventory::countTotalNumberOfShardsToSync(const UpdateMessage& message) {
  int64_t total = 0;
  for (const auto& db : message.Databases) {
    for (const auto& c : db.Inventory.Collections) {
      if (sorveldb::MustSynchronizeShards(c)) total += c.Parameters.NumberOfShards;
    }
  }
  return total;
}

// A failing database does not stop the others or the removal of obsolete ones; it only makes the
// result false, and processUpdateMessages then applies the whole message again. Applying must
// therefore stand being repeated on databases that are already in line.
bool receiveInventory::applyUpdate(const Context& ctx, const UpdateMessage& message) {
  int64_t total = countTotalNumberOfShardsToSync(message);
  if (total != lastKnownNumberOfShards_) {
    client::UpdateIncomingSynchronizationStatusRequest request{.TotalNumberOfShards = total};
    // The total is remembered only after it was sent, so a failed report is repeated by the next
    // apply. It does not count as a failure of the update itself.
    if (auto r = statusAPI_->UpdateSynchronizationStatus(ctx, request); r) {
      lastKnownNumberOfShards_ = total;
    } else {
      log_.Error().Err(r.error()).Msg("failed to send total number of shards");
    }
  }
  bool ok = true;
  for (const auto& db : message.Databases) {
    if (auto r = updateDatabase(ctx, db); !r) {
      log_.Error().Err(r.error()).Str("db", db.Name).Msg("failed to update database");
      ok = false;
    }
  }
  if (auto r = removeObsoleteDatabases(ctx, message.Databases); !r) {
    log_.Error().Err(r.error()).Msg("failed to remove obsolete databases");
    ok = false;
  }
  return ok;
}

// No value means unknown, either because the call failed or because no synchronization is running.
// It must not be turned into 0, which shardsLost would take for a loss.
std::optional<int64_t> receiveInventory::incomingShardCount(const Context& ctx) {
  CancelScope call(WithTimeout(ctx, kShardCheckCallTimeout));
  auto info = masterClient_->Master().Status(call, client::GetSyncStatusDetailsShort);
  if (!info) {
    log_.Debug().Err(info.error()).Msg("failed to read the masters' shard count");
    return std::nullopt;
  }
  // Only while the shards are being synchronized: a synchronization that is
  // being configured or cancelled loses its shards on purpose.
  if (!info->Status.IsInitialSyncOrRunning()) return std::nullopt;
  return info->ShardsCount;
}

bool receiveInventory::shardsLost(const Context& ctx, std::optional<int64_t>& shards_after_apply) {
  auto count = incomingShardCount(ctx);
  if (!count) return false;
  // The baseline only rises here. With a baseline of 5, a count of 7 makes it 7 and a later 6 is
  // reported as a loss. An unknown baseline takes the first count that can be read.
  if (!shards_after_apply || *count >= *shards_after_apply) {
    shards_after_apply = std::max(*count, shards_after_apply.value_or(0));
    return false;
  }
  log_.Warn()
      .Int("shards", *count)
      .Int("shards-after-update", *shards_after_apply)
      .Msg("The masters lost shards of the last update; applying it again");
  return true;
}

// Waits in one of three ways: for a first update, for a newer one or the retry of a failed one, or
// for a newer one or the next shard check. One update is applied at a time, and the function
// returns once the context is done.
void receiveInventory::processUpdateMessages(const Context& ctx, UpdateSlot& slot) {
  std::shared_ptr<const UpdateMessage> pending;
  // Zero stands for no failure since the last success: 0 * 3 / 2 is still 0 and is raised to
  // kMinRetryDelay. Each further failure makes the delay half as long again, up to kMaxRetryDelay.
  // A newer update that fails too continues from the current delay.
  Duration delay{0};
  // The last update applied in full, and how many shards the masters held
  // after it. The shards the update asked for stay requested only as long as
  // the masters keep them; one that they removed (a cancelled shard, a
  // collection re-created while its shards were still being cancelled) is
  // asked for again by applying the update again, since the source announces
  // an unchanged inventory only as a ping.
  std::shared_ptr<const UpdateMessage> applied;
  std::optional<int64_t> shards_after_apply;
  for (;;) {
    std::shared_ptr<const UpdateMessage> message;
    if (pending || applied) {
      // A newer update, else after the delay the pending one again, or the
      // applied one when the masters lost some of its shards.
      if (pending) delay = std::clamp(Duration(delay.count() * 3 / 2), kMinRetryDelay, kMaxRetryDelay);
      UpdateSlot::RecvCase newer(slot);
      // One timer serves both waits. A pending update comes first, so the shard check rests until
      // that update or a newer one has been applied.
      TimerCase timer(ctx.clock(), pending ? delay : kShardCheckInterval);
      ContextCase done(ctx);
      // The result is the position in this list: 0 for a newer update, 1 for the timer, 2 for the
      // context. The tests below depend on that order.
      const int woke = WaitAny({&newer, &timer, &done});
      if (woke != 1) timer.Stop();
      if (woke != 0 && woke != 1) return;
      if (woke == 0) {
        message = newer.Take();
      } else if (pending) {
        message = pending;
      } else if (shardsLost(ctx, shards_after_apply)) {
        message = applied;
      } else {
        // Nothing was lost or the count is unknown, so applied is kept and another check interval
        // begins.
        continue;
      }
    } else {
      auto taken = slot.Take(ctx);
      if (!taken) return;
      message = std::move(*taken);
    }
    if (!message) {
      log_.Error().Msg("Received update message in channel is nil");
      continue;
    }
    // Cleared before applying: if the message is a newer one, the failed update it replaces is not
    // tried again.
    pending = nullptr;
    if (applyUpdate(ctx, *message)) {
      ReceiveInventoryUpdatesProcessed().Inc();
      log_.Debug().Msg("processed update message");
      delay = Duration{0};
      applied = message;
      // Read anew after each full apply, even if the result is unknown. An update that drops a
      // collection may rightly take the count from 5 to 3, and against the old baseline that would
      // look like a loss.
      shards_after_apply = incomingShardCount(ctx);
    } else {
      // The earlier applied update is kept but not used while this one is pending.
      pending = message;
      ReceiveInventoryUpdatesUnprocessed().Inc();
      log_.Error().Msg("update message not processed");
    }
  }
}

}  // namespace vivodareze::tasks::inventory
