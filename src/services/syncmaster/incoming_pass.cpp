// The incoming loops' passes on the target: the "incoming" pass, which
// prepares this data center and registers it with the source, or carries out
// a cancellation; and the incoming shard pass, which runs the receive-shard
// task of one shard, asks the source to start sending it, and carries out
// the shard's reset or cancellation. Every step is repeatable: a failed pass
// leaves what it did, and the next pass of the same status starts again.
#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/system_collections.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using client::SyncStatus;
using quorvex::v2::sorveldb::shared::ServerModeDefault;
using quorvex::v2::sorveldb::shared::ServerModeReadOnly;

// The incoming side's tasks and queue configuration carry no target ID.
const std::string incomingTargetID;
constexpr Duration outgoingMasterTimeout = seconds(120);
constexpr Duration kSourceStoppedTimeout = seconds(60);
constexpr Duration kIncomingRegisteredDelay = milliseconds(1);
constexpr Duration kIncomingNotAssignedDelay = seconds(1);
constexpr Duration kIncomingResetDelay = seconds(10);
// From this many failed passes on, a shard is cancelled despite errors.
constexpr int kCancelDespiteErrors = 6;

// The name under which the target keeps a source collection.
std::string LocalCollectionName(const std::string& collection) {
  if (collection == "_jobs") return "_jobsbackup";
  if (collection == "_queues") return "_queuesbackup";
  return collection;
}

struct IncomingDoneLine {
  const log::Logger& log;
  const char* message;
  std::string status;
  ~IncomingDoneLine() { log.Debug().Str("status", status).Msg(message); }
};

// One attempt's first step against the source's masters.
Result<void> SyncEndpoints(const Context& ctx, client::API& source, const log::Logger& log) {
  if (auto synced = source.SynchronizeMasterEndpoints(ctx); !synced) {
    log.Debug().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Failure(synced.error());
  }
  return Ok();
}

// The source has stopped sending to anyone: no target, no shard, inactive.
bool SourceStopped(const client::SyncInfo& info) {
  return info.Outgoing.empty() && info.ShardsCount <= 0 && info.Status.IsInactiveOrEmpty();
}

}  // namespace

Result<void> synchronizationService::updateIncomingSynchronizationTasks(const Context& ctx) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  SyncStatus status;
  std::string clusterID;
  SynchronizationStateCancellation cancellation;
  {
    std::shared_lock lock(mutex_);
    status = state_.Incoming.Status;
    clusterID = state_.ClusterID;
    cancellation = state_.Incoming.Cancellation;
  }
  PackageMetrics().synchronizationUpdateIncomingTasks->WithLabelValues({status.value}).Inc();
  if (status.IsInactiveOrEmpty()) return Ok();
  log.Debug().Str("status", status.value).Msg("updateIncomingSynchronizationTasks");
  IncomingDoneLine done{log, "updateIncomingSynchronizationTasks done", status.value};
  auto* tasksAPI = config_.taskAPI;
  if (tasksAPI == nullptr) return Failure(New("no task service"));
  if (config_.mq == nullptr) return Failure(New("no message-queue topic registry"));

  if (status.value == "initializing") {
    auto made = createIncomingMasterClient();
    if (!made) {
      log.Error().Err(made.error()).Msg("Failed to create master client");
      return Failure(made.error());
    }
    auto source = *made;
    Defer close([&] { (void)source->Close(); });

    // I2: what the source is.
    client::VersionInfo version;
    std::string sourcePrefix;
    client::MessageQueueConfigExt sourceMQ;
    auto reached = retry::RetryWithContext(
        ctx,
        [&](const Context& c) -> Result<void> {
          if (auto synced = SyncEndpoints(c, *source, log); !synced) return synced;
          auto v = source->Version(c);
          if (!v) {
            log.Debug().Err(v.error()).Msg("Failed to reach remote (source) master");
            return Failure(v.error());
          }
          auto prefix = source->Master().ChannelPrefix(c);
          if (!prefix) {
            log.Debug().Err(prefix.error()).Msg("Failed to get channel prefix from remote (source) master");
            return Failure(prefix.error());
          }
          auto mq = source->Master().CreateMessageQueueConfig(c);
          if (!mq) {
            log.Debug().Err(mq.error()).Msg("Failed to get MQ config from remote (source) master");
            return Failure(mq.error());
          }
          version = *v;
          sourcePrefix = *prefix;
          sourceMQ = *mq;
          return Ok();
        },
        outgoingMasterTimeout);
    if (!reached) {
      log.Error().Err(reached.error()).Msg("Failed to get information from remote (source) master");
      return reached;
    }
    log.Info().Msg(fmt::format("Reached remote master, found version {} / {}, found channel prefix {}",
                               version.Version, version.Build, sourcePrefix));

    // I4: remembered for the shards and the tasks.
    log.Debug().Msg("saving incoming synchronization state");
    const client::Endpoint sourceEndpoints = source->Endpoint();
    auto saved = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
      auto& in = state.Incoming;
      in.Request.Source = sourceEndpoints;
      in.SourceChannelPrefix = sourcePrefix;
      in.TargetChannelPrefix = config_.myChannelPrefix;
      in.RemoteMQConfig = syncmaster::RemoteMessageQueueConfig{.Config = sourceMQ.Clone()};
      return ShardChanges{};
    });
    if (!saved) {
      log.Error().Err(saved.error()).Msg("Failed to update synchronization state");
      return saved;
    }

    // I5, I6: this cluster takes the source's data only.
    if (!config_.database || !config_.database->ClientV2()) return Failure(New("no database client"));
    auto database = config_.database->ClientV2();
    log.Info().Msg("Preparing system collections for synchronization");
    if (auto prepared = sorveldb::PrepareSystemCollectionsForIncomingSync(ctx, *database, log); !prepared) {
      log.Error().Err(prepared.error()).Msg("Failed to prepare system collection for synchronization");
      return prepared;
    }
    log.Info().Msg("Prepared system collections for synchronization");
    if (auto readOnly = database->SetServerMode(ctx, ServerModeReadOnly); !readOnly) {
      log.Error().Err(readOnly.error()).Msg("Couldn't enable readonly mode");
      return readOnly;
    }

    // I7, I8: one receive-inventory task on a channel of this master's.
    const std::vector<TaskPredicate> lookup{TaskPredicates.ByType(tasks::TaskTypeReceiveInventory),
                                            TaskPredicates.ByTarget(incomingTargetID)};
    if (tasksAPI->Tasks(lookup).empty()) {
      log.Debug().Msg("creating channel for receive-inventory task");
      auto topic = config_.mq->CreateMessageQueueTopic(ctx, config_.myChannelPrefix);
      if (!topic) {
        log.Error().Err(topic.error()).Msg("Failed to create data channel topic");
        return Failure(topic.error());
      }
      log.Debug().Msg("creating receive-inventory task");
      auto id = tasksAPI->RegisterTask(ctx, tasks::TaskData{.Type = tasks::TaskTypeReceiveInventory,
                                                            .Persistent = true,
                                                            .Channels = {.Data = *topic},
                                                            .TargetID = incomingTargetID});
      if (!id) {
        log.Error().Err(id.error()).Msg("Failed to register receive-inventory task");
        return Failure(id.error());
      }
      log.Debug().Msg("waiting for assignment of receive-inventory task");
      (void)tasksAPI->WaitUntilTaskAssigned(ctx, *id);
      log.Debug().Str("task", *id).Msg("Started receive-inventory task");
    }
    const auto found = tasksAPI->Tasks(lookup);
    if (found.empty() || !found.front().IsAssigned()) {
      log.Warn().Int("task-count", static_cast<int64_t>(found.size())).Msg("Expected 1 assigned task");
      return Ok();
    }

    // I9: register with the source.
    const std::string inventory = found.front().Task.Channels.Data;
    auto registered = retry::RetryWithContext(
        ctx,
        [&](const Context& c) -> Result<void> {
          auto own = config_.mq->CreateMessageQueueConfig(c);
          if (!own) return Failure(own.error());
          client::OutgoingSynchronizationRequest request;
          request.ID = clusterID;
          request.Target = config_.getMasterEndpoint ? config_.getMasterEndpoint(false) : client::Endpoint{};
          request.Channels.Inventory = inventory;
          request.MessageQueueConfig = own->Clone();
          if (auto answered = source->Master().OutgoingSynchronization(c, request); !answered) {
            return Failure(answered.error());
          }
          setIncomingTokenExpiration(NewClientTokenExpiration(clock().Now(), own->TokenTTL));
          return Ok();
        },
        outgoingMasterTimeout);
    if (!registered) return registered;

    // I10.
    if (auto changed = changeIncomingStatus(ctx, status, SyncStatus{"initial-sync"}, "initializing state finished");
        !changed) {
      return Failure(Wrap(changed.error(), "changeIncomingStatus failed"));
    }
    return Ok();
  }

  if (status.value != "cancelling") return Ok();

  // C1 to C3: tell the source.
  auto made = createIncomingMasterClient();
  if (!made) {
    log.Error().Err(made.error()).Msg("Failed to create master client");
    return Failure(made.error());
  }
  auto source = *made;
  Defer close([&] { (void)source->Close(); });
  log.Debug()
      .Dur("timeout", cancellation.OutgoingSynchronizationTimeout)
      .Msg("Calling remote master to cancel outgoing synchronization...");
  Error remembered;
  auto told = retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        if (auto synced = SyncEndpoints(c, *source, log); !synced) return synced;
        auto cancelled = source->Master().CancelOutgoingSynchronization(c, clusterID, cancellation.SourceServerMode.value);
        if (!cancelled && !client::IsStatusErrorWithCode(cancelled.error(), 404)) return cancelled;
        return Ok();
      },
      cancellation.OutgoingSynchronizationTimeout);
  if (!told) {
    log.Error().Err(told.error()).Msg("Call to remote master to cancel outgoing synchronization failed");
    if (!cancellation.Force) return Failure(Wrap(told.error(), "CancelOutgoingSynchronization failed"));
    log.Warn().Msg("Continuing to cancel synchronization without having updated the remote master");
    remembered = told.error();
  }

  // C4, C5: every task of the incoming side.
  const std::vector<TaskPredicate> all{TaskPredicates.ByTarget(incomingTargetID)};
  for (const auto& task : tasksAPI->Tasks(all)) {
    if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
      log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
      return cancelled;
    }
  }
  if (auto left = tasksAPI->Tasks(all); !left.empty()) {
    log.Warn().Int("tasks", static_cast<int64_t>(left.size())).Msg("Still tasks left for incoming synchronization");
    return Ok();
  }

  // C6: the source confirms it stopped.
  if (told) {
    auto stopped = retry::RetryWithContext(
        ctx,
        [&](const Context& c) -> Result<void> {
          auto info = source->Master().Status(c, client::GetSyncStatusDetails{"short"});
          if (!info) return Failure(Wrap(info.error(), "failed to get source DC status"));
          if (SourceStopped(*info)) return Ok();
          for (const auto& out : info->Outgoing) {
            if (out.ID == clusterID) {
              return Failure(New(fmt::format("source DC should be in \"{}\" state, but it is in \"{}\" state",
                                             "inactive", out.Status.Normalize().value)));
            }
          }
          return Failure(New(fmt::format("unknown source cluster ID \"{}\"", clusterID)));
        },
        kSourceStoppedTimeout);
    if (!stopped) {
      log.Warn().Err(stopped.error()).Msg("Continuing to cancel synchronization without having correct source DC state");
      remembered = stopped.error();
    }
  }

  // C7 to C9: this cluster back to normal operation.
  if (!config_.database || !config_.database->ClientV2()) return Failure(New("no database client"));
  auto database = config_.database->ClientV2();
  if (auto reset = database->SetServerMode(ctx, ServerModeDefault); !reset) {
    return Failure(Wrap(reset.error(), "can not set default server mode"));
  }
  log.Info().Msg("Restoring system collections for normal operations");
  if (auto restored = sorveldb::RestoreSystemCollectionsAfterIncomingSync(ctx, *database, log); !restored) {
    return Failure(Wrap(restored.error(), "failed to restore system collection after synchronization"));
  }
  log.Info().Msg("Restored system collections for normal operations");
  if (cancellation.TargetServerMode == ServerModeReadOnly) {
    log.Info().Msg("Server mode is read-only on purpose after cancellation");
    if (auto readOnly = database->SetServerMode(ctx, ServerModeReadOnly); !readOnly) {
      return Failure(Wrap(readOnly.error(), "can not set read-only server mode"));
    }
  }

  // C10.
  const bool aborted = static_cast<bool>(remembered);
  auto cleaned = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    ShardChanges changes;
    if (state.Incoming.Shards) {
      for (const auto& [key, shard] : *state.Incoming.Shards) changes.push_back({key});
    }
    state.Incoming.Reset();
    state.Incoming.Status = SyncStatus{"inactive"};
    state.Incoming.Cancellation.Aborted = aborted;
    return changes;
  });
  if (!cleaned) return Failure(Wrap(cleaned.error(), "failed to cleanup synchronization state"));
  log.Info().Msg("Cleaned incoming synchronization state");
  return Ok();
}

Result<Duration> synchronizationService::updateIncomingSynchronizationShardTasks(
    const Context& ctx, int recentErrors, const ShardSynchronizationState& shard) {
  PackageMetrics().synchronizationUpdateIncomingShardTasks->WithLabelValues({shard.Status.value}).Inc();
  if (shard.Status.IsInactiveOrEmpty()) return Duration(0);
  std::string clusterID;
  {
    std::shared_lock lock(mutex_);
    clusterID = state_.ClusterID;
  }
  const std::string localCollection = LocalCollectionName(shard.Collection);
  const std::vector<TaskPredicate> lookup{
      TaskPredicates.ByShardIndex(shard.ShardIndex), TaskPredicates.ByCollection(localCollection),
      TaskPredicates.ByDatabase(shard.Database), TaskPredicates.ByType(tasks::TaskTypeReceiveShard),
      TaskPredicates.ByTarget(incomingTargetID)};
  auto fields = logging::With(ctx, syncLog_)
                    .Str("db", shard.Database)
                    .Str("col", shard.Collection)
                    .Int("shard", shard.ShardIndex)
                    .Int("recent-errors", recentErrors);
  if (localCollection != shard.Collection) fields.Str("local-col", localCollection);
  log::Logger log = fields.Logger();
  log.Debug().Str("status", shard.Status.value).Msg("updateIncomingSynchronizationShardTasks");
  IncomingDoneLine done{log, "updateIncomingSynchronizationShardTasks done", shard.Status.value};
  auto* tasksAPI = config_.taskAPI;
  if (tasksAPI == nullptr) return Failure(New("no task service"));
  const ShardKey key = shard.CreateShardKey();
  const bool proceedDespiteErrors = recentErrors >= kCancelDespiteErrors;

  // Changes the stored shard when its status is still the pass's.
  auto updateShard = [&](const std::function<void(ShardSynchronizationState&)>& change) -> Result<void> {
    auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
      bool changed = false;
      const bool found = state.Incoming.UpdateShardState(
          shard.Database, shard.Collection, shard.ShardIndex, [&](ShardSynchronizationState& stored, const ShardKey&) {
            if (stored.Status != shard.Status) {
              log.Warn()
                  .Str("foundState", stored.Status.value)
                  .Str("expectedState", shard.Status.value)
                  .Msg("Incoming shard state has wrong status. Not making any changes");
              return;
            }
            change(stored);
            changed = true;
          });
      if (!found) log.Error().Msg("Incoming shard state not found, cannot update incoming state");
      if (!changed) return Failure(notChangedError);
      return ShardChanges{{key}};
    });
    if (!updated) log.Error().Err(updated.error()).Msg("Failed to update synchronize shard state");
    return updated;
  };

  if (shard.Status.value == "cancelling") {
    auto made = createIncomingMasterClient();
    if (!made) return Failure(Wrap(made.error(), "Failed to create master client"));
    auto source = *made;
    Defer close([&] { (void)source->Close(); });
    log.Debug().Msg("Calling remote master to cancel outgoing synchronization...");
    auto told = retry::Retry(
        [&]() -> Result<void> {
          if (auto synced = SyncEndpoints(ctx, *source, log); !synced) return synced;
          auto cancelled = source->Master().CancelOutgoingSynchronizeShard(ctx, clusterID, shard.Database,
                                                                          shard.Collection,
                                                                          static_cast<int>(shard.ShardIndex));
          if (!cancelled && !client::IsStatusErrorWithCode(cancelled.error(), 404)) {
            log.Debug().Err(cancelled.error()).Msg("CancelOutgoingSynchronizeShard failed");
            return cancelled;
          }
          return Ok();
        },
        outgoingMasterTimeout, clock());
    if (!told) {
      log.Error().Err(told.error()).Msg("Call to remote master to cancel outgoing synchronize shard failed");
      if (!proceedDespiteErrors) return Failure(told.error());
      log.Error().Msg("Failed to cancel this shard many times now. Proceeding to cancel despite remote master error.");
    }
    for (const auto& task : tasksAPI->Tasks(lookup)) {
      if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
        log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
        if (!proceedDespiteErrors) return Failure(cancelled.error());
        log.Error().Msg("Failed to cancel this shard many times now. Proceeding to cancel despite task cancelation error.");
      }
    }
    if (auto left = tasksAPI->Tasks(lookup); !left.empty()) {
      log.Warn().Int("tasks", static_cast<int64_t>(left.size())).Msg("Still tasks left for incoming shard synchronization");
      return Duration(0);
    }
    auto removed = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
      if (!state.Incoming.RemoveShardState(shard).existed) return Failure(notChangedError);
      state.Incoming.UpdateStatusFromShardStates();
      return ShardChanges{{key}};
    });
    if (!removed) {
      log.Error().Err(removed.error()).Msg("Failed to remove synchronize shard state");
      return Failure(removed.error());
    }
    log.Info().Msg("Cleaned incoming synchronize shard state");
    // Nothing here sets the shard up again: only the receive-inventory task
    // does, when it asks for the shard once more. The wake lets the loops see
    // the shard gone at once rather than after their idle delays.
    TriggerUpdate();
    return Duration(0);
  }

  if (!shard.Status.IsActive()) return Duration(0);
  if (shard.Status.value == "initializing" && shard.Reset) {
    log.Info().Msg("Initializing+Reset, check if tasks need to be canceled");
    if (auto found = tasksAPI->Tasks(lookup); !found.empty()) {
      log.Info().Int("tasks", static_cast<int64_t>(found.size())).Msg("Canceling tasks");
      for (const auto& task : found) {
        if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
          log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
          return Failure(cancelled.error());
        }
      }
      return kIncomingResetDelay;
    }
    if (auto cleared = updateShard([](ShardSynchronizationState& s) { s.Reset = false; }); !cleared) {
      return Failure(cleared.error());
    }
  }
  auto found = tasksAPI->Tasks(lookup);
  if (found.empty()) {
    auto id = tasksAPI->RegisterTask(ctx, tasks::TaskData{.Type = tasks::TaskTypeReceiveShard,
                                                          .Channels = {.Data = shard.Channels.Data,
                                                                       .Control = shard.Channels.Control},
                                                          .TargetID = incomingTargetID,
                                                          .Database = shard.Database,
                                                          .Collection = localCollection,
                                                          .ShardIndex = shard.ShardIndex});
    if (!id) {
      log.Error().Err(id.error()).Msg("Failed to register receive-shard task");
      return Failure(id.error());
    }
    log.Debug().Str("task", *id).Msg("Started receive-shard task");
    return kIncomingRegisteredDelay;
  }
  if (shard.Status.value != "initializing") return Duration(0);
  log = log.With().Str("task", found.front().ID).Logger();
  if (!found.front().IsAssigned()) {
    log.Debug().Int("tasks", static_cast<int64_t>(found.size())).Msg("receive-shard task was not assigned yet");
    return kIncomingNotAssignedDelay;
  }

  // R4: the source starts sending on the shard's channels.
  auto made = createIncomingMasterClient();
  if (!made) {
    log.Error().Err(made.error()).Msg("Failed to create master client");
    return Failure(made.error());
  }
  auto source = *made;
  Defer close([&] { (void)source->Close(); });
  auto asked = retry::Retry(
      [&]() -> Result<void> {
        if (auto synced = SyncEndpoints(ctx, *source, log); !synced) return synced;
        client::OutgoingSynchronizeShardRequest request;
        request.Channels = shard.Channels;
        auto started = source->Master().OutgoingSynchronizeShard(ctx, clusterID, shard.Database, shard.Collection,
                                                                static_cast<int>(shard.ShardIndex), request);
        if (!started) {
          log.Debug().Err(started.error()).Msg("OutgoingSynchronizeShard failed");
          return started;
        }
        return Ok();
      },
      outgoingMasterTimeout, clock());
  if (!asked) {
    log.Error().Err(asked.error()).Msg("Failed to config shard synchronization on outgoing cluster (OutgoingSynchronizeShard)");
    return Failure(asked.error());
  }
  if (auto moved = updateShard([](ShardSynchronizationState& s) {
        s.Status = SyncStatus{"initial-sync"};
        s.Volatile.StatusMessage = "task running";
      });
      !moved) {
    return Failure(moved.error());
  }
  return Duration(0);
}

}  // namespace vivodareze::services::syncmaster
