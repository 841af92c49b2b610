// The source's side of its outgoing synchronizations: what a target's
// leader asks of this data center (register, cancel, barriers, shards,
// resets) and the status reports of this data center's workers. These
// operations only record intentions in the state; the outgoing loops
// register and cancel the tasks.
#include <fmt/format.h>

#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/outgoing_server_mode.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using client::SyncStatus;
using quorvex::v2::sorveldb::shared::ServerModeDefault;
using quorvex::v2::sorveldb::shared::ServerModeReadOnly;

// Rejects an empty target ID with 400, before a caller looks at the state.
Result<void> CheckTarget(const std::string& targetID) {
  if (targetID.empty()) return Failure(client::NewStatusError(400, "remote ID missing"));
  return Ok();
}

// Checks target, database and collection in that order and answers 400 for the first one missing.
// Callers run it before they build the shard key or create topics, so a malformed request leaves
// no trace.
Result<void> CheckShardArguments(const std::string& targetID, const std::string& database,
                                 const std::string& collection) {
  if (auto r = CheckTarget(targetID); !r) return r;
  if (database.empty()) return Failure(client::NewStatusError(400, "database name missing"));
  if (collection.empty()) return Failure(client::NewStatusError(400, "collection name missing"));
  return Ok();
}

// Answers 412, which separates a missing target from a missing shard: ShardNotConfigured answers
// 404.
Error TargetNotConfigured(const std::string& targetID) {
  return client::NewStatusError(412, fmt::format("outgoing synchronization not configured for target '{}'", targetID));
}

// Names the status found, so the caller can tell a target that is being cancelled from one in some
// other inactive status.
Error TargetNotActive(const OutgoingSynchronizationState& target) {
  return client::NewStatusError(
      412, fmt::format("outgoing synchronization is not in correct state for target '{}'. got state '{}'",
                       target.Request.ID, target.Status.value));
}

Error ShardNotConfigured(const std::string& targetID, const std::string& database, const std::string& collection,
                         int64_t shardIndex) {
  return client::NewStatusError(
      404, fmt::format("no synchronization is configured for target '{}', db '{}', col '{}', shard {}", targetID,
                       database, collection, shardIndex));
}

// A shard that is initializing or cancelling is not resettable. Both ways of resetting put the
// shard in "initializing", so a further reset has no effect until the shard has moved on from
// there.
bool Resettable(const SyncStatus& s) { return s.value == "failed" || s.value == "initial-sync" || s.value == "running"; }

// The target by ID in the state's targets, nullptr when absent.
OutgoingSynchronizationState* Target(SynchronizationState& state, const std::string& targetID) {
  // The map itself can be absent, which counts as having no targets. The pointer answered leads
  // into the state passed in, so it must not be kept beyond the update that state belongs to.
  if (!state.Outgoing.Targets) return nullptr;
  auto it = state.Outgoing.Targets->find(targetID);
  return it == state.Outgoing.Targets->end() ? nullptr : &it->second;
}

// The target by ID when it is in an active status; 412 otherwise.
Result<OutgoingSynchronizationState*> ActiveTarget(SynchronizationState& state, const std::string& targetID,
                                                   const log::Logger& log) {
  // Tells the two refusals apart: an unknown target and one in an inactive status both give 412,
  // but with different messages. Operations that must also work on an inactive target call Target
  // directly instead.
  auto* target = Target(state, targetID);
  if (target == nullptr) {
    log.Debug().Msg("target not found");
    return Failure(TargetNotConfigured(targetID));
  }
  if (!target->Status.IsActive()) return Failure(TargetNotActive(*target));
  return target;
}

// Answers nullptr both when the target has no shard map yet and when the map lacks the key, so
// callers handle one case.
ShardSynchronizationState* Shard(OutgoingSynchronizationState& target, const ShardKey& key) {
  if (!target.Shards) return nullptr;
  auto it = target.Shards->find(key);
  return it == target.Shards->end() ? nullptr : &it->second;
}

}  // namespace

Result<client::OutgoingSynchronizationResponse> synchronizationService::OutgoingSynchronization(
    const Context& ctx, const client::OutgoingSynchronizationRequest& request) {
  const log::Logger log = logging::With(ctx, syncLog_).Str("target", request.ID).Logger();
  log.Info().Msg("Adding outgoing synchronization");
  // The incoming side keeps its own tasks and queue configuration under the
  // empty ID: a target stored there would mix with them.
  if (auto r = CheckTarget(request.ID); !r) return Failure(r.error());
  // A plain error without a status code, since what is lacking is this service's own setup and not
  // something in the request.
  if (config_.mq == nullptr) return Failure(New("no message-queue topic registry"));
  // Fetched before the state is touched and also for a target that is already known, so a repeated
  // request gets a configuration with a fresh token. A failure here leaves the state as it was.
  auto mqConfig = config_.mq->CreateMessageQueueConfig(ctx);
  if (!mqConfig) {
    log.Debug().Err(mqConfig.error()).Msg("failed to get local MQ config");
    return Failure(mqConfig.error());
  }
  // The inventory topic must exist before the state names it; otherwise a target could be stored
  // whose channel was never created.
  if (auto ensured = config_.mq->EnsureMessageQueueTopic(ctx, request.Channels.Inventory); !ensured) {
    log.Debug().Err(ensured.error()).Msg("failed to ensure inventory channel");
    return Failure(ensured.error());
  }
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // A second request with the same ID leaves the stored target alone, including the channels and
    // other details of the first request.
    if (state.FindTarget(request.ID) != nullptr) return Failure(notChangedError);
    (void)state.AddTarget(request);
    return ShardChanges{};
  });
  if (!updated) return Failure(updated.error());
  TriggerUpdate();
  return client::OutgoingSynchronizationResponse{.MessageQueueConfig = mqConfig->Clone()};
}

// Marks the target as cancelling and stores the requested server mode with it. The target need not
// be active: any status other than "cancelling" is replaced.
Result<void> synchronizationService::CancelOutgoingSynchronization(const Context& ctx, const std::string& targetID,
                                                                   const ServerMode& serverMode) {
  const log::Logger log = logging::With(ctx, syncLog_).Str("target", targetID).Logger();
  log.Info().Str("source_server_mode", serverMode.value).Msg("Cancelling outgoing synchronization");
  bool changed = false;
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Cleared on entry, so that if the function is run again, a run that ends without a change
    // doesn't inherit true from the one before.
    changed = false;
    auto* target = Target(state, targetID);
    if (target == nullptr) {
      // Answers 404 for an unknown target, where the shard operations answer 412 for the same
      // condition.
      return Failure(client::NewStatusError(
          404, fmt::format("no synchronization is configured for target '{}'", targetID)));
    }
    // A repeated cancel keeps the server mode of the first one, even when it asks for a different
    // mode.
    if (target->Status.value == "cancelling") return Failure(notChangedError);
    target->Status = SyncStatus{"cancelling"};
    target->SourceServerMode = serverMode;
    changed = true;
    return ShardChanges{};
  });
  if (!updated) return updated;
  // Wakes the loops only for a real change, and only after the update has succeeded, so that they
  // find the new status in the state.
  if (changed) TriggerUpdate();
  return Ok();
}

Result<void> synchronizationService::CreateOutgoingSynchronizationBarrier(const Context& ctx,
                                                                          const std::string& targetID) {
  return changeOutgoingBarrier(ctx, targetID, true);
}

Result<void> synchronizationService::CancelOutgoingSynchronizationBarrier(const Context& ctx,
                                                                          const std::string& targetID) {
  return changeOutgoingBarrier(ctx, targetID, false);
}

// Serves both directions: create is the value that ActiveBarrier should have afterwards. The
// target must exist and be active, for releasing a barrier as well as for taking one.
Result<void> synchronizationService::changeOutgoingBarrier(const Context& ctx, const std::string& targetID,
                                                           bool create) {
  const log::Logger log = logging::With(ctx, syncLog_).Str("target", targetID).Logger();
  log.Info().Msg(create ? "Creating outgoing synchronization barrier" : "Canceling outgoing synchronization barrier");
  if (auto r = CheckTarget(targetID); !r) return r;
  // Declared outside the update and handed to updateState along with it. The function below fills
  // in the wanted mode, because only the state can show whether other barriers remain.
  serverModeSwitch mode(config_.database, log);
  return updateState(
      ctx, false,
      [&](SynchronizationState& state) -> Result<ShardChanges> {
        auto active = ActiveTarget(state, targetID, log);
        if (!active) return Failure(active.error());
        auto* target = *active;
        // The flag already has the wanted value, so a repeated request asks for no server mode and
        // stores nothing.
        if (target->ActiveBarrier == create) {
          log.Debug().Msg(create ? "synchronization barrier already active for this target"
                                 : "synchronization barrier not active for this target");
          return Failure(notChangedError);
        }
        // Must come before the HasActiveBarriers test, which would otherwise still see the barrier
        // being released. With barriers on targets A and B, releasing A asks for no mode, and
        // releasing B then asks for the default one.
        target->ActiveBarrier = create;
        // Taking a barrier always asks for read-only; releasing the last one
        // gives the cluster back.
        if (create) {
          mode.Want(ServerModeReadOnly);
        } else if (!state.HasActiveBarriers()) {
          mode.Want(ServerModeDefault);
        }
        return ShardChanges{};
      },
      &mode);
}

// Adds a shard to an active target, or moves an existing one to new channels. Both topics are
// ensured before the state is touched, so the state doesn't name a channel whose topic could not
// be created. If the second topic fails, the first stays created and recorded, and a retry finds
// it there.
Result<void> synchronizationService::OutgoingSynchronizeShard(const Context& ctx, const std::string& targetID,
                                                              const std::string& database,
                                                              const std::string& collection, int64_t shardIndex,
                                                              const std::string& controlChannel,
                                                              const std::string& dataChannel) {
  const log::Logger log = logging::With(ctx, syncLog_)
                              .Str("target", targetID)
                              .Str("db", database)
                              .Str("col", collection)
                              .Int("shard", shardIndex)
                              .Logger();
  log.Info().Msg("Adding outgoing shard synchronization");
  if (auto r = CheckShardArguments(targetID, database, collection); !r) return r;
  if (config_.mq == nullptr) return Failure(New("no message-queue topic registry"));
  if (auto ensured = config_.mq->EnsureMessageQueueTopic(ctx, controlChannel); !ensured) {
    log.Debug().Err(ensured.error()).Msg("failed to ensure control channel");
    return ensured;
  }
  if (auto ensured = config_.mq->EnsureMessageQueueTopic(ctx, dataChannel); !ensured) {
    log.Debug().Err(ensured.error()).Msg("failed to ensure data channel");
    return ensured;
  }
  const ShardKey key = MakeShardKey(database, collection, shardIndex);
  bool changed = false;
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    changed = false;
    auto active = ActiveTarget(state, targetID, log);
    if (!active) return Failure(active.error());
    auto* target = *active;
    // Three cases follow: an unknown shard is added, one with the same two channels is left alone,
    // and one where either channel differs is reset or refused.
    auto* shard = Shard(*target, key);
    if (shard == nullptr) {
      target->AddShardState(key, ShardSynchronizationState{.Database = database,
                                                           .Collection = collection,
                                                           .ShardIndex = shardIndex,
                                                           .Channels = {.Control = controlChannel, .Data = dataChannel},
                                                           .Status = SyncStatus{"initializing"}});
    } else if (shard->Channels.Control == controlChannel && shard->Channels.Data == dataChannel) {
      log.Debug().Msg("synchronization already configured");
      return Failure(notChangedError);
    } else {
      log.Warn().Msg("synchronization already configured, but for different channels");
      // Refuses with 412 while the shard is initializing or cancelling, so the channels don't
      // change underneath those steps.
      if (!Resettable(shard->Status)) {
        return Failure(client::NewStatusError(412, "synchronization already configured, but for different channels"));
      }
      // For example, a running shard on c1 and d1 that is requested with c2 and d1 returns to
      // "initializing", takes over both requested names and is flagged for a reset. A shard that
      // is new to the target gets no such flag.
      shard->Status = SyncStatus{"initializing"};
      shard->Volatile.StatusMessage = "reset shard synchronization for new channels";
      shard->Channels = client::Channels{.Control = controlChannel, .Data = dataChannel};
      shard->Reset = true;
    }
    changed = true;
    // Names the shard whose state changed; updates that touch just the target return an empty
    // list.
    return ShardChanges{{key}};
  });
  if (!updated) return updated;
  if (changed) TriggerUpdate();
  return Ok();
}

// Marks a single shard as cancelling and leaves the target's own status alone. The entry stays in
// the map, so a later request for the same shard still finds it.
Result<void> synchronizationService::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& targetID,
                                                                    const std::string& database,
                                                                    const std::string& collection,
                                                                    int64_t shardIndex) {
  const log::Logger log = logging::With(ctx, syncLog_)
                              .Str("target", targetID)
                              .Str("db", database)
                              .Str("col", collection)
                              .Int("shard", shardIndex)
                              .Logger();
  log.Info().Msg("Cancelling outgoing shard synchronization");
  if (auto r = CheckShardArguments(targetID, database, collection); !r) return r;
  const ShardKey key = MakeShardKey(database, collection, shardIndex);
  bool changed = false;
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    changed = false;
    auto* target = Target(state, targetID);
    // Looks the target up without requiring an active status, so a shard can still be cancelled
    // after its target has become inactive.
    if (target == nullptr) return Failure(TargetNotConfigured(targetID));
    auto* shard = Shard(*target, key);
    if (shard == nullptr) return Failure(ShardNotConfigured(targetID, database, collection, shardIndex));
    // A shard that is already being cancelled needs neither a new write nor another wake-up of the
    // loops.
    if (shard->Status.value == "cancelling") return Failure(notChangedError);
    shard->Status = SyncStatus{"cancelling"};
    changed = true;
    return ShardChanges{{key}};
  });
  if (!updated) return updated;
  if (changed) TriggerUpdate();
  return Ok();
}

// Sends a known shard back to "initializing" on the given channels. Unlike
// OutgoingSynchronizeShard, it doesn't add a missing shard but answers 404, and it accepts a
// target that is not active.
Result<void> synchronizationService::OutgoingResetShardSynchronization(
    const Context& ctx, const std::string& targetID, const std::string& database, const std::string& collection,
    int64_t shardIndex, const std::string& newControlChannel, const std::string& newDataChannel) {
  const log::Logger log = logging::With(ctx, syncLog_)
                              .Str("target", targetID)
                              .Str("db", database)
                              .Str("col", collection)
                              .Int("shard", shardIndex)
                              .Str("new-control-channel", newControlChannel)
                              .Str("new-data-channel", newDataChannel)
                              .Logger();
  log.Info().Msg("Resetting outgoing shard synchronization");
  if (auto r = CheckShardArguments(targetID, database, collection); !r) return r;
  const ShardKey key = MakeShardKey(database, collection, shardIndex);
  bool changed = false;
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    changed = false;
    auto* target = Target(state, targetID);
    if (target == nullptr) return Failure(TargetNotConfigured(targetID));
    auto* shard = Shard(*target, key);
    if (shard == nullptr) return Failure(ShardNotConfigured(targetID, database, collection, shardIndex));
    // Ends without a change, where OutgoingSynchronizeShard answers 412. A second reset that
    // arrives while the shard is still initializing therefore leaves the channels of the first in
    // place.
    if (!Resettable(shard->Status)) return Failure(notChangedError);
    shard->Status = SyncStatus{"initializing"};
    shard->Volatile.StatusMessage = "reset failed shard synchronization";
    shard->Channels = client::Channels{.Control = newControlChannel, .Data = newDataChannel};
    // Set together with the new status and channels in one update, so a reader of the state can't
    // see the new channels without the reset mark.
    shard->Reset = true;
    changed = true;
    return ShardChanges{{key}};
  });
  if (!updated) return updated;
  if (changed) TriggerUpdate();
  return Ok();
}

// Applies a batch of worker reports in one state update: shards first, then the targets whose
// shards changed status, and the metrics last.
Result<void> synchronizationService::OutgoingSynchronizeShardStatus(
    const Context& ctx, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  const log::Logger log =
      logging::With(ctx, syncLog_).Int("entries", static_cast<int64_t>(entries.size())).Logger();
  log.Debug().Msg("Updating outgoing shard synchronization status");
  // Checks the whole batch before applying any of it, so one malformed entry rejects all of them.
  // The index in the message counts from 0.
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.RemoteID.empty()) return Failure(client::NewStatusError(400, fmt::format("remote ID missing at entry {}", i)));
    if (e.Database.empty()) {
      return Failure(client::NewStatusError(400, fmt::format("database name missing at entry {}", i)));
    }
    if (e.Collection.empty()) {
      return Failure(client::NewStatusError(400, fmt::format("collection name missing at entry {}", i)));
    }
  }
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    ShardChanges changes;
    std::vector<std::string> moved;
    for (const auto& e : entries) {
      auto* target = Target(state, e.RemoteID);
      // From here on a bad entry is skipped and no longer fails the batch; otherwise one outdated
      // report would hold back those for other shards.
      if (target == nullptr) {
        log.Error().Str("remoteID", e.RemoteID).Msg("outgoing synchronization not configured for target");
        continue;
      }
      // Reports for an inactive target are dropped without a log line, so a late report can't
      // alter the shards of a target that is being cancelled.
      if (!target->Status.IsActive()) continue;
      // The key holds no target, so it identifies a shard only within one target's map.
      const ShardKey key = MakeShardKey(e.Database, e.Collection, e.ShardIndex);
      auto* shard = Shard(*target, key);
      if (shard == nullptr) {
        log.Warn()
            .Str("remoteID", e.RemoteID)
            .Str("database", e.Database)
            .Str("collection", e.Collection)
            .Int("shardIndex", e.ShardIndex)
            .Msg("No synchronization is configured for this shard for this target");
        continue;
      }
      const ShardStatusUpdate update = shard->UpdateStatus(e.Status);
      // Any change has to be stored, but only a change of status can affect the target, so the two
      // are collected separately.
      if (update.Any()) changes.push_back({key});
      if (update.statusChanged) moved.push_back(e.RemoteID);
    }
    // Runs after all entries are applied, so a target's status follows from the final shard states
    // and not from a half-applied batch. A target with several moved shards is simply worked out
    // again.
    for (const auto& id : moved) {
      // Needs no null check: an ID enters moved only after this same run has found its target.
      auto* target = Target(state, id);
      // In another status the target keeps it, whatever its shards report.
      if (target->Status.value == "initial-sync" || target->Status.value == "running") {
        target->UpdateStatusFromShardStates();
      }
    }
    // When no report changed anything, the update ends here and there is nothing to store.
    if (changes.empty()) return Failure(notChangedError);
    return changes;
  });
  if (!updated) return updated;
  // Observes the delay of each entry, also of those skipped above, in fractional seconds: 1500 ms
  // is recorded as 1.5.
  for (const auto& e : entries) {
    PackageMetrics().synchronizationOutgoingShardsDelay->Observe(
        std::chrono::duration<double>(e.Status.Delay).count());
  }
  // Comes after the successful update, so that the metrics are refreshed once the new shard states
  // are in place.
  updateOutgoingSynchronizationMetrics();
  return Ok();
}

}  // namespace vivodareze::services::syncmaster
