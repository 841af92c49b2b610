// The outgoing loops' passes: per target, the send-inventory task and the
// removal of a cancelled target (with its server mode); per shard, the
// send-shard task, its reset and the removal of a cancelled shard; and the
// per-status gauges of the outgoing side.
#include <fmt/format.h>

#include "pkg/logging/logging.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/outgoing_server_mode.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using client::SyncStatus;
using quorvex::v2::sorveldb::shared::ServerModeDefault;
using quorvex::v2::sorveldb::shared::ServerModeReadOnly;

// The shard pass returns this right after registering a send-shard task, so the check for its
// assignment falls to a following pass.
constexpr Duration kRegisteredDelay = milliseconds(1);
constexpr Duration kNotAssignedDelay = seconds(1);
// Returned once the old tasks of a shard under reset are cancelled. Reset stays set in the stored
// shard until a pass finds no task left.
constexpr Duration kResetCancelledDelay = seconds(10);

const Error noTaskService = New("no task service");

// Five predicates that together narrow the tasks to one shard going to one target. The target is
// part of the lookup because the same shard can be sent to several targets, each with its own
// task.
std::vector<TaskPredicate> SendShardLookup(const std::string& targetID, const ShardSynchronizationState& shard) {
  return {TaskPredicates.ByShardIndex(shard.ShardIndex), TaskPredicates.ByCollection(shard.Collection),
          TaskPredicates.ByDatabase(shard.Database), TaskPredicates.ByType(tasks::TaskTypeSendShard),
          TaskPredicates.ByTarget(targetID)};
}

// Null both when no target map exists and when the ID is unknown. The pointer leads into the given
// state, so it must not be used after that target is removed or after the update step that owns
// the state ends.
OutgoingSynchronizationState* StoredTarget(SynchronizationState& state, const std::string& targetID) {
  if (!state.Outgoing.Targets) return nullptr;
  auto it = state.Outgoing.Targets->find(targetID);
  return it == state.Outgoing.Targets->end() ? nullptr : &it->second;
}

// Runs on leaving a pass: the debug line every way out logs.
struct DoneLine {
  // All three are references, so the logger, the literal and the status must outlive this object.
  // Declaring it after the logger ensures that, since locals are destroyed in reverse order.
  const log::Logger& log;
  const char* message;
  const std::string& status;
  ~DoneLine() { log.Debug().Str("status", status).Msg(message); }
};

}  // namespace

// Each lambda captures this, so the passes must not be run after the service is gone.
void synchronizationService::setOwnLoopPasses() {
  passes_.outgoing = [this](const Context& ctx, const OutgoingSynchronizationState& target) {
    return updateOutgoingSynchronizationTasks(ctx, target);
  };
  passes_.outgoingShard = [this](const Context& ctx, const std::string& targetID,
                                 const ShardSynchronizationState& shard) {
    return updateOutgoingSynchronizationShardTasks(ctx, targetID, shard);
  };
  passes_.outgoingMetrics = [this](const Context&) -> Result<void> {
    updateOutgoingSynchronizationMetrics();
    return Ok();
  };
  passes_.incoming = [this](const Context& ctx) { return updateIncomingSynchronizationTasks(ctx); };
  // The pass receives the shard before the failure count, while the method takes them the other
  // way round.
  passes_.incomingShard = [this](const Context& ctx, const ShardSynchronizationState& shard, int failures) {
    return updateIncomingSynchronizationShardTasks(ctx, failures, shard);
  };
}

// Acts on two statuses, initializing and cancelling, and leaves a target in another status as it
// is. Each step looks at the tasks anew, so a pass that stops halfway is picked up by a later one
// from the same stored status.
Result<void> synchronizationService::updateOutgoingSynchronizationTasks(const Context& ctx,
                                                                        const OutgoingSynchronizationState& target) {
  if (target.Status.IsInactiveOrEmpty()) return Ok();
  PackageMetrics().synchronizationUpdateOutgoingTasks->WithLabelValues({target.Status.value}).Inc();
  const std::string& targetID = target.Request.ID;
  const log::Logger log = logging::With(ctx, syncLog_).Str("target", targetID).Logger();
  log.Debug().Str("status", target.Status.value).Msg("updateOutgoingSynchronizationTasks");
  DoneLine done{log, "updateOutgoingSynchronizationTasks done", target.Status.value};
  auto* tasksAPI = config_.taskAPI;
  if (tasksAPI == nullptr) return Failure(noTaskService);

  if (target.Status.value == "initializing") {
    const std::vector<TaskPredicate> lookup{TaskPredicates.ByType(tasks::TaskTypeSendInventory),
                                            TaskPredicates.ByTarget(targetID)};
    // Registers a task just when none exists. A target still initializing on the next pass finds
    // the earlier task here and skips to the assignment check.
    if (tasksAPI->Tasks(lookup).empty()) {
      auto id = tasksAPI->RegisterTask(ctx, tasks::TaskData{.Type = tasks::TaskTypeSendInventory,
                                                            .Persistent = true,
                                                            .Channels = {.Data = target.Request.Channels.Inventory},
                                                            .TargetID = targetID});
      if (!id) return Failure(Wrap(id.error(), "Failed to register send-inventory task"));
      // The task service answers no ID, so this ends at once; a later pass
      // sees the assignment.
      (void)tasksAPI->WaitUntilTaskAssigned(ctx, *id);
      log.Debug().Str("task", *id).Msg("Started send-inventory task");
    }
    // Looked up again because the first lookup may have been empty or may predate the assignment.
    // While the task is unassigned the status stays initializing.
    const auto found = tasksAPI->Tasks(lookup);
    if (found.empty() || !found.front().IsAssigned()) return Ok();
    auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
      auto* stored = StoredTarget(state, targetID);
      // The step works on the stored state, which may have moved on since the pass began. Without
      // the status check, a target set to cancelling in the meantime would be put back to
      // initial-sync.
      if (stored == nullptr || stored->Status != target.Status) return Failure(notChangedError);
      stored->Status = SyncStatus{"initial-sync"};
      return ShardChanges{};
    });
    if (!updated) return Failure(Wrap(updated.error(), "Failed to cleanup synchronization state"));
    return Ok();
  }

  if (target.Status.value == "cancelling") {
    // No task type here, so the lookup covers the send-inventory task as well as the send-shard
    // tasks of this target.
    const std::vector<TaskPredicate> lookup{TaskPredicates.ByTarget(targetID)};
    for (const auto& task : tasksAPI->Tasks(lookup)) {
      if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
        return Failure(Wrap(cancelled.error(), fmt::format("Failed to cancel task \"{}\"", task.ID)));
      }
    }
    // Cancelling may not take a task away at once. The target stays stored as cancelling until the
    // lookup comes back empty, and a later pass cancels what is left.
    if (!tasksAPI->Tasks(lookup).empty()) return Ok();
    // Lives outside the step because updateState needs it after the step has returned, for the
    // switch and for a failed write.
    serverModeSwitch mode(config_.database, log);
    auto updated = updateState(
        ctx, false,
        [&](SynchronizationState& state) -> Result<ShardChanges> {
          // The stored target, not the pass's older copy: a barrier may
          // have been taken since.
          const auto* stored = state.FindTarget(targetID);
          if (stored == nullptr) return Failure(notChangedError);
          // Both values are read before RemoveTarget, as stored points at the entry which that
          // call takes out of the state.
          const bool heldBarrier = stored->ActiveBarrier;
          const bool keepReadOnly = stored->SourceServerMode == ServerModeReadOnly;
          (void)state.RemoveTarget(targetID);
          if (keepReadOnly) {
            log.Info().Msg("Server mode is read-only on purpose after cancellation");
            mode.Want(ServerModeReadOnly, "can not set read-only server mode");
          } else if (heldBarrier && !state.HasActiveBarriers()) {
            // Checked after the removal, so just the other targets count. With barriers on two
            // targets, removing the first still finds one and wants no mode; removing the second
            // finds none and wants the default mode.
            mode.Want(ServerModeDefault, "can not set default server mode");
          }
          return ShardChanges{};
        },
        &mode);
    if (!updated) return Failure(Wrap(updated.error(), "Failed to remove target from outgoing synchronization state"));
    log.Info().Msg("Removed target from outgoing synchronization state");
    return Ok();
  }
  return Ok();
}

// Returns the wait this pass asks for, zero when it has no particular one. A new shard typically
// takes three passes: the first registers the task and returns 1 ms, the next finds it unassigned
// and returns 1 s, the last finds it assigned, stores initial-sync and returns 0.
Result<Duration> synchronizationService::updateOutgoingSynchronizationShardTasks(
    const Context& ctx, const std::string& targetID, const ShardSynchronizationState& shard) {
  PackageMetrics().synchronizationUpdateOutgoingShardTasks->WithLabelValues({shard.Status.value}).Inc();
  if (shard.Status.IsInactiveOrEmpty()) return Duration(0);
  const auto lookup = SendShardLookup(targetID, shard);
  log::Logger log = logging::With(ctx, syncLog_)
                        .Str("db", shard.Database)
                        .Str("col", shard.Collection)
                        .Int("shard", shard.ShardIndex)
                        .Str("target", targetID)
                        .Logger();
  log.Debug().Str("status", shard.Status.value).Msg("updateOutgoingSynchronizationShardTasks");
  DoneLine done{log, "updateOutgoingSynchronizationShardTasks done", shard.Status.value};
  auto* tasksAPI = config_.taskAPI;
  if (tasksAPI == nullptr) return Failure(noTaskService);
  const ShardKey key = shard.CreateShardKey();

  // Changes the stored shard when its status is still the pass's.
  auto updateShard = [&](const std::function<void(ShardSynchronizationState&)>& change) -> Result<void> {
    auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
      auto* target = StoredTarget(state, targetID);
      if (target == nullptr) {
        log.Debug().Msg("Remote synchronization state not found");
        return Failure(notChangedError);
      }
      // Declared inside the step so that a repeated run starts from false again and does not
      // inherit the result of an earlier run.
      bool changed = false;
      (void)target->UpdateShardState(shard.Database, shard.Collection, shard.ShardIndex,
                                     [&](ShardSynchronizationState& stored, const ShardKey&) {
                                       if (stored.Status != shard.Status) return;
                                       change(stored);
                                       changed = true;
                                     });
      // Still false when the callback did not run or saw another status; either way there is
      // nothing to write.
      if (!changed) return Failure(notChangedError);
      return ShardChanges{{key}};
    });
    if (!updated) log.Error().Err(updated.error()).Msg("Failed to update synchronize shard state");
    return updated;
  };
  // Stops at the first failure, leaving the remaining tasks for a later pass. An empty list
  // succeeds.
  auto cancelAll = [&](const std::vector<client::TaskInfo>& found) -> Result<void> {
    for (const auto& task : found) {
      if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
        log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
        return cancelled;
      }
    }
    return Ok();
  };

  if (shard.Status.value == "cancelling") {
    if (auto cancelled = cancelAll(tasksAPI->Tasks(lookup)); !cancelled) return Failure(cancelled.error());
    // The shard is kept while tasks remain, so its stored cancelling status leads a later pass
    // back here to cancel again.
    if (auto left = tasksAPI->Tasks(lookup); !left.empty()) {
      log.Warn().Int("tasks", static_cast<int64_t>(left.size())).Msg("Still tasks left for outgoing shard synchronization");
      return Duration(0);
    }
    auto removed = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
      auto* target = StoredTarget(state, targetID);
      if (target == nullptr) {
        log.Debug().Msg("Remote synchronization state not found");
        return Failure(notChangedError);
      }
      if (!target->RemoveShardState(shard).existed) {
        log.Debug().Msg("Remote shard synchronization state is already gone");
        return Failure(notChangedError);
      }
      return ShardChanges{{key}};
    });
    if (!removed) {
      log.Error().Err(removed.error()).Msg("Failed to remove synchronize shard state");
      return Failure(removed.error());
    }
    log.Info().Msg("Cleaned outgoing synchronize shard state");
    return Duration(0);
  }

  // Below this point a missing task gets created, so a shard whose status is not active has to
  // leave first.
  if (!shard.Status.IsActive()) return Duration(0);
  // A reset needs a fresh task. The old one matches the same lookup, so without this block it
  // would be taken for the new one and the shard would move on to initial-sync with it.
  if (shard.Status.value == "initializing" && shard.Reset) {
    if (auto found = tasksAPI->Tasks(lookup); !found.empty()) {
      if (auto cancelled = cancelAll(found); !cancelled) return Failure(cancelled.error());
      return kResetCancelledDelay;
    }
    // Must come before the registration below. If Reset were still stored, the next pass would
    // find the new task, cancel it and wait another 10 s, over and over.
    if (auto cleared = updateShard([](ShardSynchronizationState& s) { s.Reset = false; }); !cleared) {
      return Failure(cleared.error());
    }
  }
  auto found = tasksAPI->Tasks(lookup);
  // Not limited to initializing: a shard that is already in initial-sync but has lost its task
  // gets a new one here, with its status unchanged.
  if (found.empty()) {
    log.Debug().Msg("creating send-shard task");
    const client::Channels& channels = shard.Channels;
    auto id = tasksAPI->RegisterTask(ctx, tasks::TaskData{.Type = tasks::TaskTypeSendShard,
                                                          .Channels = {.Data = channels.Data, .Control = channels.Control},
                                                          .TargetID = targetID,
                                                          .Database = shard.Database,
                                                          .Collection = shard.Collection,
                                                          .ShardIndex = shard.ShardIndex});
    if (!id) {
      log.Error().Err(id.error()).Msg("Failed to register send-shard task");
      return Failure(id.error());
    }
    log.Debug().Str("task", *id).Msg("Started send-shard task");
    return kRegisteredDelay;
  }
  if (shard.Status.value != "initializing") return Duration(0);
  // Assigns to the same logger object that the done line refers to, so that line carries the task
  // ID too.
  log = log.With().Str("task", found.front().ID).Logger();
  if (!found.front().IsAssigned()) {
    log.Debug().Int("tasks", static_cast<int64_t>(found.size())).Msg("send-shard task was not assigned yet");
    return kNotAssignedDelay;
  }
  auto moved = updateShard([](ShardSynchronizationState& s) {
    s.Status = SyncStatus{"initial-sync"};
    s.Volatile.StatusMessage = "task running";
    s.Reset = false;
  });
  if (!moved) return Failure(moved.error());
  return Duration(0);
}

// The shared lock is held across all statuses, so the gauges of one call describe a single state
// and a target cannot be counted under two statuses.
void synchronizationService::updateOutgoingSynchronizationMetrics() {
  const auto& metrics = PackageMetrics();
  std::shared_lock lock(mutex_);
  for (const auto& status : client::ValidSyncStatusValues()) {
    int64_t targets = 0, shards = 0;
    if (state_.Outgoing.Targets) {
      for (const auto& [id, target] : *state_.Outgoing.Targets) {
        if (target.Status.Normalize().value == status.value) ++targets;
        if (!target.Shards) continue;
        for (const auto& [key, shard] : *target.Shards) {
          if (shard.Status.Normalize().value == status.value) ++shards;
        }
      }
    }
    // Set for zero counts as well; otherwise a gauge would keep its old value after the last
    // target left that status. Two targets in initial-sync and one in cancelling give 2, 1 and 0
    // for the rest.
    metrics.synchronizationOutgoing->WithLabelValues({status.value}).Set(static_cast<double>(targets));
    metrics.synchronizationOutgoingShards->WithLabelValues({status.value}).Set(static_cast<double>(shards));
  }
}

}  // namespace vivodareze::services::syncmaster
