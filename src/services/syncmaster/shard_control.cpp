// The incoming side's shard requests: adding, cancelling and resetting a
// shard's synchronization, the total shard count, the workers' status
// reports, and the incoming metrics.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/sorveldb/client.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/task_registry.h"
#include "tasks/task_data.h"

namespace vivodareze::services::syncmaster {
namespace {

using client::SyncStatus;

// The database is checked first, so a request that lacks both names is answered for the database.
// The shard operations call this before they read state or create topics, so a 400 leaves nothing
// behind.
Result<void> CheckNames(const std::string& database, const std::string& collection) {
  if (database.empty()) return Failure(client::NewStatusError(400, "database name missing"));
  if (collection.empty()) return Failure(client::NewStatusError(400, "collection name missing"));
  return Ok();
}

// Decides whether a reset may touch the shard's own record. "cancelling" is left out, so a reset
// can't revive a shard on its way out, and so is "initializing", so such a shard keeps the
// channels it already has.
bool ResettableStatus(const SyncStatus& s) {
  return s.value == "failed" || s.value == "initial-sync" || s.value == "running";
}

// Tells a report of the shard's current task from one of a runner the task
// has left. A task keeps its ID when the masters give it to another worker,
// and a worker that was paused beyond its registration (or learns late that
// its task was cancelled or reset) still reports for it: its "cancelling" or
// "failed" would cancel or reset the shard under the task that runs it now.
// A report names its task and worker (older workers name neither and are
// believed); it counts while that task is a receive-shard task of the
// reported shard, not cancelled, and assigned to that worker.
class ShardTaskOwners {
 public:
  ShardTaskOwners(synchronizationTaskAPI* tasks,
                  const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
    // One named entry is enough to load the task list. A batch that names no task skips the lookup
    // altogether.
    const bool named = std::ranges::any_of(entries, [](const auto& e) { return !e.TaskID.empty(); });
    if (tasks == nullptr || !named) return;
    // Set before the loop, so that a registry without a matching task refuses every named report
    // instead of believing them all.
    checked_ = true;
    for (auto& task : tasks->Tasks({TaskPredicates.ByType(tasks::TaskTypeReceiveShard), TaskPredicates.ByTarget(""),
                                    [](const TaskRegistryEntry& e) { return !e.Cancelled; }})) {
      // The ID is copied out first because moving the task into the map takes its own ID along.
      std::string id = task.ID;
      live_.emplace(std::move(id), std::move(task));
    }
  }

  // Names are compared as the worker reported them, without mapping backup names, since the task
  // carries the target's name too. With task-0002 assigned to worker-1 for shard 2, a report for
  // shard 2 from worker-0 fails on the worker, and a report for shard 2 that names task-0003 fails
  // on the shard index.
  bool Owns(const client::SynchronizationShardStatusRequestEntry& entry) const {
    if (!checked_ || entry.TaskID.empty()) return true;
    auto it = live_.find(entry.TaskID);
    if (it == live_.end()) return false;
    const client::TaskInfo& task = it->second;
    return task.Task.Database == entry.Database && task.Task.Collection == entry.Collection &&
           task.Task.ShardIndex == entry.ShardIndex && task.Assignment.WorkerID == entry.WorkerID;
  }

 private:
  // While false, Owns believes every report: either there is no registry to ask or no entry named
  // a task.
  bool checked_ = false;
  // Live receive-shard tasks by task ID, as they stood when the object was built.
  std::map<std::string, client::TaskInfo> live_;
};

}  // namespace

// The target keeps the source's "_jobs" and "_queues" under backup names;
// shard records and the source know them by the source's names.
std::string SourceSideCollectionName(const std::string& collection) {
  // Only an exact backup name is translated: "_jobsbackup" gives "_jobs", while "c" comes back
  // unchanged.
  for (const auto& [source, target] : sorveldb::SystemCollectionsThatRequireRename()) {
    if (collection == target) return source;
  }
  return collection;
}

// Makes a fresh pair of topics for one shard, data under the target's prefix and then control
// under the source's. With prefixes "tgt-" and "src-" the test registry returns "tgt-1" for data
// and "src-2" for control.
Result<client::Channels> synchronizationService::createShardChannels(const Context& ctx,
                                                                                        const log::Logger& log) {
  std::string sourcePrefix, targetPrefix;
  {
    // The prefixes are copied so that the state lock is released before the topic requests.
    std::shared_lock lock(mutex_);
    sourcePrefix = state_.Incoming.SourceChannelPrefix;
    targetPrefix = state_.Incoming.TargetChannelPrefix;
  }
  if (config_.mq == nullptr) return Failure(New("no message-queue topic registry"));
  auto data = config_.mq->CreateMessageQueueTopic(ctx, targetPrefix);
  if (!data) {
    log.Error().Err(data.error()).Msg("Failed to create data channel topic");
    return Failure(data.error());
  }
  auto control = config_.mq->CreateMessageQueueTopic(ctx, sourcePrefix);
  if (!control) {
    log.Error().Err(control.error()).Msg("Failed to create control channel topic");
    return Failure(control.error());
  }
  return client::Channels{.Control = *control, .Data = *data};
}

// Works from the outside in: new topics, then the source, then the shard's record. If the source
// can't be reached or refuses, the call fails before the record is touched, so the shard keeps its
// old status and channels.
Result<void> synchronizationService::ResetShardSynchronization(const Context& ctx, const std::string& database,
                                                               const std::string& collection, int64_t shardIndex) {
  log::Logger log =
      logging::With(ctx, syncLog_).Str("db", database).Str("col", collection).Int("shard", shardIndex).Logger();
  log.Info().Msg("Reset shard synchronization");
  if (auto names = CheckNames(database, collection); !names) return names;
  std::string clusterID;
  {
    std::shared_lock lock(mutex_);
    clusterID = state_.ClusterID;
  }
  auto channels = createShardChannels(ctx, log);
  if (!channels) return Failure(channels.error());
  log = log.With().Str("new-control-channel", channels->Control).Str("new-data-channel", channels->Data).Logger();

  auto source = sourceClientReady(ctx, createIncomingMasterClient(), log);
  if (!source) return Failure(source.error());
  // Both the source and the shard record go by this name; the log keeps the name the caller gave.
  const std::string mapped = SourceSideCollectionName(collection);
  if (auto reset = (*source)->Master().OutgoingResetShardSynchronization(
          ctx, clusterID, database, mapped, static_cast<int>(shardIndex), channels->Control, channels->Data);
      !reset) {
    log.Error().Err(reset.error()).Msg("Failed to reset shard in source cluster");
    return Failure(reset.error());
  }

  bool changed = false;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Cleared on entry so the flag tells only what this run of the function did.
    changed = false;
    ShardChanges changes;
    state.Incoming.UpdateShardState(database, mapped, shardIndex, [&](ShardSynchronizationState& shard,
                                                                       const ShardKey& key) {
      // The source has already been reset by now. A shard in another status keeps its record, and
      // the call still succeeds.
      if (!ResettableStatus(shard.Status)) return;
      shard.Status = client::SyncStatusInitializing;
      shard.Volatile.StatusMessage = "reset failed shard synchronization";
      shard.Channels = *channels;
      shard.Reset = true;
      changes.push_back({key});
      log.Info().Msg("Updating shard state");
    });
    // updateState treats this error as "nothing to write" and reports success, so an unknown or
    // non-resettable shard ends in Ok here, whereas a cancel answers 404 for an unknown one.
    if (changes.empty()) return Failure(notChangedError);
    changed = true;
    return changes;
  });
  if (!updated) return updated;
  if (changed) TriggerUpdate();
  return Ok();
}

// Adds a shard record at most once. The order of the checks matters: a cancelling record gives
// 503, any other existing record gives Ok even when the synchronization is not active, and only a
// new shard needs an active one, else 412. Topics are created after all of these, so a refused
// shard makes none.
Result<void> synchronizationService::SynchronizeShard(const Context& ctx, const std::string& database,
                                                      const std::string& collection, int64_t shardIndex) {
  const log::Logger log =
      logging::With(ctx, syncLog_).Str("db", database).Str("col", collection).Int("shard", shardIndex).Logger();
  log.Info().Msg("Starting shard synchronization");
  if (auto names = CheckNames(database, collection); !names) return names;
  // The key uses the collection name as given, without the mapping that reset and cancel apply:
  // "_jobsbackup" with index 0 becomes "db:_jobsbackup:0".
  const ShardKey key = MakeShardKey(database, collection, shardIndex);
  bool active = false, exists = false, cancelling = false;
  {
    std::shared_lock lock(mutex_);
    active = state_.Incoming.Status.IsActive();
    if (state_.Incoming.Shards) {
      auto it = state_.Incoming.Shards->find(key);
      exists = it != state_.Incoming.Shards->end();
      cancelling = exists && it->second.Status.value == "cancelling";
    }
  }
  // A shard that is being cancelled is removed soon, and the request for it
  // would be lost with it (a collection re-created on the source asks for its
  // shards right after it cancelled them): the caller asks again.
  if (cancelling) return Failure(client::NewStatusError(503, "shard synchronization is being cancelled"));
  if (exists) return Ok();
  if (!active) return Failure(client::NewStatusError(412, "incoming synchronization is in invalid state"));
  auto channels = createShardChannels(ctx, log);
  if (!channels) return Failure(channels.error());

  bool added = false;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    added = false;
    // Checked again because the lock was released while the topics were made, and another request
    // may have added or cancelled the shard meanwhile. An existing record keeps its own channels.
    if (state.Incoming.Shards && state.Incoming.Shards->contains(key)) {
      if (state.Incoming.Shards->at(key).Status.value == "cancelling") {
        return Failure(client::NewStatusError(503, "shard synchronization is being cancelled"));
      }
      return Failure(notChangedError);
    }
    ShardSynchronizationState shard;
    shard.Database = database;
    shard.Collection = collection;
    shard.ShardIndex = shardIndex;
    shard.Channels = *channels;
    shard.Status = client::SyncStatusInitializing;
    state.Incoming.AddShardState(key, shard);
    // The new shard is still initializing, so the overall status is worked out again and stored in
    // the same write.
    state.Incoming.UpdateStatusFromShardStates();
    added = true;
    return ShardChanges{{key}};
  });
  if (!updated) return updated;
  if (added) TriggerUpdate();
  return Ok();
}

// Only marks the record "cancelling"; it stays in the state, which is why SynchronizeShard has to
// look for that status.
Result<void> synchronizationService::CancelSynchronizeShard(const Context& ctx, const std::string& database,
                                                            const std::string& collection, int64_t shardIndex) {
  if (auto names = CheckNames(database, collection); !names) return names;
  const std::string mapped = SourceSideCollectionName(collection);
  const log::Logger log =
      logging::With(ctx, syncLog_).Str("db", database).Str("col", mapped).Int("shard", shardIndex).Logger();
  log.Info().Msg("Cancelling shard synchronization");
  ShardChanges changed;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    changed.clear();
    const bool found = state.Incoming.UpdateShardState(
        database, mapped, shardIndex, [&](ShardSynchronizationState& shard, const ShardKey& key) {
          if (shard.Status.value == "cancelling") return;
          shard.Status = client::SyncStatusCancelling;
          changed.push_back({key});
        });
    // Not found and not changed are kept apart: an unknown shard is a 404 that names the
    // source-side collection, while a repeated cancel succeeds without a write.
    if (!found) {
      return Failure(client::NewStatusError(
          404, fmt::format("no synchronization is configured for db '{}', col '{}', shard {}", database, mapped,
                           shardIndex)));
    }
    if (changed.empty()) return Failure(notChangedError);
    state.Incoming.UpdateStatusFromShardStates();
    return changed;
  });
  if (!updated) return updated;
  if (!changed.empty()) {
    std::vector<std::string> keys;
    for (const auto& c : changed) keys.push_back(c.Index);
    log.Info().Strs("changes", keys).Msg("shard state has been cancelled");
    TriggerUpdate();
  }
  return Ok();
}

Result<void> synchronizationService::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& request) {
  logging::With(ctx, syncLog_)
      .Logger()
      .Info()
      .Int("total-number-of-shards", request.TotalNumberOfShards)
      .Msg("Updating incoming sync status");
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // A repeated total, or one that arrives while the synchronization is not active, writes
    // nothing.
    if (!state.Incoming.Status.IsActive() || state.Incoming.TotalShardsCount == request.TotalNumberOfShards) {
      return Failure(notChangedError);
    }
    state.Incoming.TotalShardsCount = request.TotalNumberOfShards;
    // The total takes part in the overall status: with 12 expected and no shard present, "running"
    // falls back to "initial-sync".
    state.Incoming.UpdateStatusFromShardStates();
    // An empty list still leads to a write, of the total and the status; it only says that no
    // shard record changed.
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "updateStateIncoming failed"));
  return Ok();
}

Result<void> synchronizationService::SynchronizeShardStatus(
    const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  log.Debug().Int("entries", static_cast<int64_t>(entries.size())).Msg("Updating shard synchronization status");
  // All entries are checked before any is applied, so one bad entry refuses the whole batch. The
  // index in the message counts from zero.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Database.empty()) {
      return Failure(client::NewStatusError(400, fmt::format("database name missing at entry {}", i)));
    }
    if (entries[i].Collection.empty()) {
      return Failure(client::NewStatusError(400, fmt::format("collection name missing at entry {}", i)));
    }
  }
  // Looked up before the update, which holds the state's write lock.
  const ShardTaskOwners owners(config_.taskAPI, entries);
  // Holds the verdict for each entry by index, used both in the update and for the delay metric
  // below.
  std::vector<bool> current(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    current[i] = owners.Owns(entries[i]);
    if (current[i]) continue;
    log.Info()
        .Str("database", entries[i].Database)
        .Str("collection", entries[i].Collection)
        .Int("shardIndex", entries[i].ShardIndex)
        .Str("task", entries[i].TaskID)
        .Str("worker", entries[i].WorkerID)
        .Str("status", entries[i].Status.Status.value)
        .Msg("Status report of a task that no longer synchronizes this shard. Ignoring it");
  }
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    auto& in = state.Incoming;
    if (!in.Status.IsActive()) return Failure(notChangedError);
    ShardChanges changes;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!current[i]) continue;
      const auto& entry = entries[i];
      // An unknown shard only logs a warning; the other entries of the batch still count.
      const bool found = in.UpdateShardState(
          entry.Database, SourceSideCollectionName(entry.Collection), entry.ShardIndex,
          [&](ShardSynchronizationState& shard, const ShardKey& key) {
            if (shard.UpdateStatus(entry.Status).Any()) changes.push_back({key});
          });
      if (!found) {
        log.Warn()
            .Str("database", entry.Database)
            .Str("collection", entry.Collection)
            .Int("shardIndex", entry.ShardIndex)
            .Msg("No synchronization is configured for this shard");
      }
    }
    if (changes.empty()) return Failure(notChangedError);
    // Done once after the whole batch. If shard 1 runs and shard 2 is reported "running", the
    // overall status turns "running" in the same write as shard 2.
    in.UpdateStatusFromShardStates();
    return changes;
  });
  if (!updated) return updated;
  // Delays are recorded even when no status changed, but not for reports that were ignored above.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!current[i]) continue;
    PackageMetrics().synchronizationIncomingShardsDelay->Observe(
        std::chrono::duration<double>(entries[i].Status.Delay).count());
  }
  // Called after updateState has returned, because it takes the state lock itself and would block
  // inside the update.
  updateIncomingSynchronizationMetrics();
  return Ok();
}

void synchronizationService::updateIncomingSynchronizationMetrics() {
  const auto& metrics = PackageMetrics();
  std::shared_lock lock(mutex_);
  const auto& in = state_.Incoming;
  const std::string current = in.Status.Normalize().value;
  for (const auto& status : client::ValidSyncStatusValues()) {
    metrics.synchronizationIncoming->WithLabelValues({status.value}).Set(current == status.value ? 1 : 0);
    // Each valid status is set, zero included, so a gauge drops back once its last shard has moved
    // on.
    int64_t count = 0;
    if (in.Shards) {
      for (const auto& [key, shard] : *in.Shards) {
        if (shard.Status.Normalize().value == status.value) ++count;
      }
    }
    metrics.synchronizationIncomingShards->WithLabelValues({status.value}).Set(static_cast<double>(count));
  }
}

}  // namespace vivodareze::services::syncmaster
