/*
 * Keeps telling the other side what the source cluster holds, until it is cancelled. Run loops:
 * runOnce does one round and reports how it went, Run turns that into a pause, and a plan change
 * or cancellation can cut the pause short. Within a round, createUpdateMessage gathers the data,
 * getInventoriesReadiness derives the expected shard count from it, and getActualNumberOfTasks is
 * asked only when the hash repeats lastMsgHash_. That hash is the one thing carried from round to
 * round, and it is replaced only after a successful publish.
 */
#include "tasks/inventory/send_inventory.h"

#include <algorithm>

#include "client/client_master_api.h"
#include "pkg/sorveldb/system_collections.h"
#include "pkg/trigger/wait.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/inventory/metrics.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::inventory {

// The controller is dereferenced here without a check, so callers go through
// NewSendInventoryWorker, which refuses a null one first. The root context is built on the given
// clock, and the loop's timers and the message times follow that clock.
sendInventory::sendInventory(SendInventoryOptions options)
    : task_(std::move(options.task)),
      log_(std::move(options.log)),
      cluster_(std::move(options.cluster)),
      dataPublisher_(std::move(options.dataPublisher)),
      root_(WithCancel(Context::Background(*options.clock))),
      masterClient_(std::move(options.masterClient)),
      coordinatorStatus_(options.coordinatorStatus != nullptr ? *options.coordinatorStatus
                                                              : sorveldb::CoordinatorTracker()),
      controller_(*options.controller) {}

// Cancels but does not wait. Run uses the members until it returns, so it must have ended before
// the object is destroyed.
sendInventory::~sendInventory() { root_.cancel(); }

Result<std::shared_ptr<sendInventory>> NewSendInventoryWorker(SendInventoryOptions options) {
  if (!options.cluster) return Failure(New("cluster cannot be nil"));
  if (!options.masterClient) return Failure(New("master client cannot be nil"));
  if (!options.dataPublisher) return Failure(New("data publisher cannot be nil"));
  if (options.controller == nullptr) return Failure(New("task controller cannot be nil"));
  return std::make_shared<sendInventory>(std::move(options));
}

bool sendInventory::AddTaskToInitialSyncQueue(const std::string& task_id) {
  return controller_.AddTaskToInitialSyncQueue(task_id);
}
Duration sendInventory::GetMessageTimeout() { return controller_.GetMessageTimeout(); }
void sendInventory::RemoveTaskFromInitialSyncQueue(const std::string& task_id) {
  controller_.RemoveTaskFromInitialSyncQueue(task_id);
}
Result<void> sendInventory::ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                                      int64_t shard_index) {
  return controller_.ResetTask(ctx, database, collection, shard_index);
}
Result<void> sendInventory::Validate(const Context& ctx, const std::string& task_id) {
  return controller_.Validate(ctx, task_id);
}

// Only the end of Run fires finished_, so ask for waiting only when Run has been started.
void sendInventory::Stop(bool wait_until_finished) {
  root_.cancel();
  if (wait_until_finished) finished_.Wait();
}

Result<void> sendInventory::Run() {
  const Context& ctx = root_.ctx;
  // Consecutive failures after the message was built: the masters' status
  // or the publish. A master that keeps failing is not asked three times a
  // second for ever.
  int soon_failures = 0;
  for (;;) {
    RunOnceOutcome outcome = runOnce(ctx);
    Duration delay;
    if (outcome.err) {
      log_.Error().Err(outcome.err).Msg("Failed to run once");
      if (outcome.retrySoon) {
        // With n earlier soon failures the pause is a third of a second times 2^n: 0.33, 0.67,
        // 1.33 and 2.67 s, then 5.33 s, which is cut to 5 s. Limiting the shift to 10 keeps the
        // product within range however long the failures last.
        delay = std::min(kRetrySoonInterval * (int64_t{1} << std::min(soon_failures, 10)), kFailedInterval);
        ++soon_failures;
      } else {
        delay = kFailedInterval;
        soon_failures = 0;
      }
    } else {
      delay = outcome.retrySoon ? kNotReadyInterval : kReadyInterval;
      soon_failures = 0;
    }
    // The time-out is read anew each round, so a changed value takes effect at the next pause.
    // With 300 s the pause is at most 75 s, even when everything is ready.
    delay = std::min(delay, GetMessageTimeout() / 4);
    TimerCase timer(ctx.clock(), delay);
    EventCase plan(cluster_->PlanVersionChange());
    ContextCase done(ctx);
    // The result is the position in this list: 0 for cancellation, 1 for a plan change, 2 for the
    // timer. The checks below depend on that order.
    size_t woken = WaitAny({&done, &plan, &timer});
    timer.Stop();
    if (woken == 0) break;
    if (woken == 1) {
      log_.Debug().Msg("'inventory changed' callback received, triggering in 1 sec");
      if (trigger::WaitWithContext(ctx, kPlanChangeDelay) == trigger::Action::ContextDone) break;
    }
  }
  // Cancellation is the only way out of the loop; failed rounds are logged and followed by
  // another.
  finished_.Fire();
  dataPublisher_->Close();
  return Ok();
}

RunOnceOutcome sendInventory::runOnce(const Context& ctx) {
  log_.Debug().Msg("creating update message");
  auto message = createUpdateMessage(ctx);
  if (!message) return {false, Wrap(message.error(), "createUpdateMessage failed")};
  // An empty list is the form of a ping, so a source without databases must return before anything
  // is published. Without an error, Run takes this as "not ready".
  if (message->Databases.empty()) return {true, Error()};
  // Readiness and hash must both be taken before the database list may be emptied below.
  Readiness readiness = getInventoriesReadiness(message->Databases);
  std::string hash;
  if (auto h = message->Hash(); h) {
    hash = std::move(*h);
  } else {
    // The hash stays empty, which never counts as a repeat, so this round sends the full
    // inventory, and so does the next.
    log_.Error().Err(h.error()).Msg("UpdateMessage.Hash failed");
  }
  const bool same_hash = !hash.empty() && hash == lastMsgHash_;
  if (same_hash) {
    ActualTasks actual = getActualNumberOfTasks(ctx);
    if (actual.err) return {true, Wrap(actual.err, "getActualNumberOfTasks failed")};
    // If 6 shards are expected and a settled status shows 5, the full list is kept and sent again.
    // While the status is unsettled the count is not held against the inventory, and a ping goes
    // out.
    if (actual.settled && actual.count != readiness.expected) {
      log_.Warn().Int("actual", actual.count).Int("expected", readiness.expected).Msg("different number of tasks");
    } else {
      message->Databases.clear();
    }
  }
  const bool ping = message->Databases.empty();
  auto body = std::make_shared<UpdateMessage>(std::move(*message));
  auto data = tasks::statemachine::NewDataMessage("", "", "", 0, body, ctx.clock().Now());
  // A failed ping leaves lastMsgHash_ alone, so an unchanged inventory can still go out as a ping
  // next time.
  if (auto r = dataPublisher_->PublishWithRetryMessage(ctx, *data); !r) {
    // The next run sends the whole inventory again.
    if (!ping) lastMsgHash_.clear();
    return {true, Wrap(r.error(), "failed to publish message")};
  }
  SendInventoryUpdates().Inc();
  log_.Info()
      .Str("channel", task_.Channels.Data)
      .Bool("is-ready", readiness.ready)
      .Int("expected-number-shards", readiness.expected)
      .Bool("ping", ping)
      .Int("plan-version", body->PlanVersion())
      .Bool("same-hash", same_hash)
      .Msg("Sent update message");
  lastMsgHash_ = hash;
  return {!readiness.ready, Error()};
}

// All or nothing: if one database cannot be read, the whole message is dropped rather than sent
// with a gap.
Result<UpdateMessage> sendInventory::createUpdateMessage(const Context& ctx) {
  auto databases = cluster_->Client()->ClientV2()->Databases(ctx);
  if (!databases) return Failure(databases.error());
  UpdateMessage message;
  message.MessageVersion = std::string(kUpdateMessageVersion);
  const Time start = ctx.clock().Now();
  for (const auto& db : *databases) {
    auto inventory = cluster_->GetDatabaseInventory(ctx, db->Name());
    if (!inventory) {
      coordinatorStatus_.Track(log_, inventory.error());
      return Failure(inventory.error());
    }
    message.Databases.push_back({db->Name(), std::move(*inventory)});
    sorveldb::AdjustDatabaseInventory(message.Databases.back().Inventory);
  }
  if (message.Databases.empty()) {
    log_.Warn().Msg("fetching databases' inventories has 0 databases in a result");
  } else if (Duration spent = ctx.clock().Now() - start;
             spent > seconds(5) * static_cast<int64_t>(message.Databases.size())) {
    log_.Warn().Msgf("fetching databases' inventories has taken {} seconds (too long)", FormatDuration(spent));
  }
  return message;
}

// Only collections whose shards must be synchronized count. Two of them with 3 shards each, one
// not ready, give expected 6 and ready false; with none at all the result is ready with 0.
Readiness sendInventory::getInventoriesReadiness(const std::vector<DatabaseInventory>& databases) {
  Readiness r;
  for (const auto& db : databases) {
    for (const auto& c : db.Inventory.Collections) {
      if (!sorveldb::MustSynchronizeShards(c)) continue;
      r.expected += static_cast<int64_t>(c.Parameters.Shards.size());
      r.ready = r.ready && c.IsReady;
    }
  }
  return r;
}

ActualTasks sendInventory::getActualNumberOfTasks(const Context& ctx) {
  auto status = masterClient_->Master().Status(ctx, client::GetSyncStatusDetailsFull);
  if (!status) return {false, 0, status.error()};
  ActualTasks out{true, 0, Error()};
  for (const auto& target : status->Outgoing) {
    out.count += target.ShardsCount;
    // Once one shard has unsettled the result, the remaining shard states no longer matter, but
    // the counts of further targets are still added.
    if (!out.settled) continue;
    for (const auto& shard : target.Shards) {
      if (shard.Status.value != client::SyncStatusRunning.value && shard.Status.value != client::SyncStatusFailed.value) {
        out.settled = false;
        break;
      }
    }
  }
  return out;
}

}  // namespace vivodareze::tasks::inventory
