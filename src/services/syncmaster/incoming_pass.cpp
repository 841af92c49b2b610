// The incoming loops' passes on the target: the "incoming" pass, which
// prepares this data center and registers it with the source, or carries out
// a cancellation; and the incoming shard pass, which runs the receive-shard
// task of one shard, asks the source to start sending it, and carries out
// the shard's reset or cancellation. Every step is repeatable: a failed pass
// leaves what it did, and the next pass of the same status starts again.
#include <fmt/format.h>

#include <functional>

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
// Bounds the retries when the source is reached, when this data center registers, and for each
// call about a shard. Cancelling the whole synchronization uses the timeout stored with the
// cancellation instead.
constexpr Duration outgoingMasterTimeout = seconds(120);
// How long a cancellation waits for the source to report that it stopped. Running out of it marks
// the cancellation as aborted but does not fail the pass.
constexpr Duration kSourceStoppedTimeout = seconds(60);
// Returned by a shard pass right after it registers the receive-shard task. It is short because
// the shard still has to be announced to the source in a later pass.
constexpr Duration kIncomingRegisteredDelay = milliseconds(1);
constexpr Duration kIncomingNotAssignedDelay = seconds(1);
// Returned after a reset has cancelled a shard's tasks, to give them time to go before the next
// look.
constexpr Duration kIncomingResetDelay = seconds(10);
// From this many failed passes on, a shard is cancelled despite errors.
constexpr int kCancelDespiteErrors = 6;

// The name under which the target keeps a source collection.
std::string LocalCollectionName(const std::string& collection) {
  // These two source collections are kept under other names, so their data does not mix with the
  // target's own collections. Tasks and their lookup use the local name and calls to the source
  // use the original: a shard of _jobs has a task for _jobsbackup, but the source is asked about
  // _jobs.
  if (collection == "_jobs") return "_jobsbackup";
  if (collection == "_queues") return "_queuesbackup";
  return collection;
}

// Logs from its destructor, so the line appears on each way out of a pass, early returns and
// failures included. It refers to the logger instead of copying it: the logger must outlive it,
// and one replaced during the pass, as runIncomingShard does, is the one that writes the last
// line.
struct IncomingDoneLine {
  const log::Logger& log;
  const char* message;
  std::string status;
  ~IncomingDoneLine() { log.Debug().Str("status", status).Msg(message); }
};

// The source's master client for one step, closed when the step lets go of
// it; a failure to make it is logged.
Result<std::shared_ptr<client::API>> SourceForStep(Result<std::shared_ptr<client::API>> made,
                                                   const log::Logger& log) {
  // A failure is handed back as it is, for the caller to end its step with.
  if (!made) {
    log.Error().Err(made.error()).Msg("Failed to create master client");
    return made;
  }
  // The raw pointer is taken before the move leaves made without its object. The returned
  // pointer's deleter holds the original shared_ptr, so the client is still alive when Close runs
  // and is let go of only afterwards. Close therefore runs when the last copy of the returned
  // pointer goes, on whatever path the step ends.
  client::API* api = made->get();
  return std::shared_ptr<client::API>(api, [held = std::move(*made)](client::API* a) { (void)a->Close(); });
}

// One attempt's first step against the source's masters.
Result<void> SyncEndpoints(const Context& ctx, client::API& source, const log::Logger& log) {
  // Logged at debug level only, because this runs inside retried attempts and the caller reports
  // the final error.
  if (auto synced = source.SynchronizeMasterEndpoints(ctx); !synced) {
    log.Debug().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Failure(synced.error());
  }
  return Ok();
}

// A call to the source's masters about one shard, retried for at most
// outgoingMasterTimeout: each attempt refreshes their endpoints first, and
// a failed call is logged at debug level as `failed`.
Result<void> RetryShardCall(const Context& ctx, client::API& source, const log::Logger& log, Clock& clock,
                            const char* failed, const std::function<Result<void>(client::MasterAPI&)>& call) {
  // The refresh belongs to the attempt rather than standing before the loop, so a retry after the
  // source's masters have changed works with the newer endpoints. An error from the refresh ends
  // the attempt before the call is made.
  return retry::Retry(
      [&]() -> Result<void> {
        if (auto synced = SyncEndpoints(ctx, source, log); !synced) return synced;
        auto done = call(source.Master());
        if (!done) log.Debug().Err(done.error()).Msg(failed);
        return done;
      },
      outgoingMasterTimeout, clock);
}

// The source has stopped sending to anyone: no target, no shard, inactive.
bool SourceStopped(const client::SyncInfo& info) {
  // All three conditions must hold. A source that lists no target but still counts two shards, for
  // example, is not stopped yet.
  return info.Outgoing.empty() && info.ShardsCount <= 0 && info.Status.IsInactiveOrEmpty();
}

}  // namespace

// What one successful round of questions to the source yields. The prefix and queue configuration
// go on into the state, while the version is only logged.
struct synchronizationService::incomingSourceInfo {
  client::VersionInfo version;
  std::string prefix;
  client::MessageQueueConfigExt mq;
};

// What the steps of one shard pass share. The context and the shard are references, so a pass must
// not outlive the call that built it. The shard is the snapshot the pass started from, and its
// status is what updateIncomingShard compares with the stored one before changing anything.
struct synchronizationService::incomingShardPass {
  const Context& ctx;
  const ShardSynchronizationState& shard;
  std::string clusterID;
  std::string localCollection;
  // Finds the receive-shard task of exactly this shard, under its local collection name.
  // Registration, reset and cancellation depend on the same predicates, so a task registered with
  // other values would not be found again.
  std::vector<TaskPredicate> lookup;
  ShardKey key;
  // Read only by the cancellation of a shard. Passes that run or reset a shard stop at the first
  // error however often they have failed.
  bool proceedDespiteErrors;
  log::Logger log;
};

// Works from one snapshot of status, cluster ID and cancellation, and hands the work to
// initializeIncoming or cancelIncoming. In any other active status there is nothing to do here,
// and the pass succeeds.
Result<void> synchronizationService::updateIncomingSynchronizationTasks(const Context& ctx) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  SyncStatus status;
  std::string clusterID;
  SynchronizationStateCancellation cancellation;
  {
    // The lock covers only the copying. The steps that follow wait for remote masters, up to two
    // minutes at a time, and would otherwise block whoever wants to change the state.
    std::shared_lock lock(mutex_);
    status = state_.Incoming.Status;
    clusterID = state_.ClusterID;
    cancellation = state_.Incoming.Cancellation;
  }
  // Counted before the inactive check, so idle passes show up in the metric too.
  PackageMetrics().synchronizationUpdateIncomingTasks->WithLabelValues({status.value}).Inc();
  // Comes ahead of the checks for the task service and topic registry, so a service without a
  // synchronization succeeds even if neither is configured.
  if (status.IsInactiveOrEmpty()) return Ok();
  log.Debug().Str("status", status.value).Msg("updateIncomingSynchronizationTasks");
  IncomingDoneLine done{log, "updateIncomingSynchronizationTasks done", status.value};
  if (config_.taskAPI == nullptr) return Failure(New("no task service"));
  if (config_.mq == nullptr) return Failure(New("no message-queue topic registry"));
  if (status.value == "initializing") return initializeIncoming(ctx, status, clusterID, log);
  if (status.value == "cancelling") return cancelIncoming(ctx, clusterID, cancellation, log);
  return Ok();
}

// ---- Initializing: the target prepares itself and registers with the source ----

Result<void> synchronizationService::initializeIncoming(const Context& ctx, const SyncStatus& status,
                                                        const std::string& clusterID, const log::Logger& log) {
  // The order limits what a failure leaves behind. The source is reached first, so while it cannot
  // be reached this cluster is not made read-only. It is told about this data center only once an
  // inventory receiver is assigned, because the request carries that receiver's channel. The
  // status changes last, so a failure at any step leaves it at initializing and the next pass goes
  // through the steps again.
  auto made = SourceForStep(createIncomingMasterClient(), log);
  if (!made) return Failure(made.error());
  const auto source = *made;
  auto info = reachIncomingSource(ctx, *source, log);
  if (!info) return Failure(info.error());
  if (auto saved = saveIncomingSource(ctx, *source, *info, log); !saved) return saved;
  if (auto prepared = prepareIncomingCluster(ctx, log); !prepared) return prepared;
  auto inventory = receiveInventoryChannel(ctx, log);
  if (!inventory) return Failure(inventory.error());
  // A receiver that is not assigned yet is no error. The status stays at initializing, and the
  // next pass finds the registered task instead of making a second one.
  if (!*inventory) return Ok();
  if (auto registered = registerWithSource(ctx, *source, clusterID, **inventory); !registered) return registered;
  // Passes the status from the start of the pass along with the new one, as the status this change
  // starts from.
  if (auto changed = changeIncomingStatus(ctx, status, SyncStatus{"initial-sync"}, "initializing state finished");
      !changed) {
    return Failure(Wrap(changed.error(), "changeIncomingStatus failed"));
  }
  return Ok();
}

// Asks for version, channel prefix and queue configuration in one retried attempt. If any of them
// fails, the next attempt begins again with the endpoints.
Result<synchronizationService::incomingSourceInfo> synchronizationService::reachIncomingSource(
    const Context& ctx, client::API& source, const log::Logger& log) {
  incomingSourceInfo info;
  auto reached = retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        if (auto synced = SyncEndpoints(c, source, log); !synced) return synced;
        auto v = source.Version(c);
        if (!v) {
          log.Debug().Err(v.error()).Msg("Failed to reach remote (source) master");
          return Failure(v.error());
        }
        auto prefix = source.Master().ChannelPrefix(c);
        if (!prefix) {
          log.Debug().Err(prefix.error()).Msg("Failed to get channel prefix from remote (source) master");
          return Failure(prefix.error());
        }
        auto mq = source.Master().CreateMessageQueueConfig(c);
        if (!mq) {
          log.Debug().Err(mq.error()).Msg("Failed to get MQ config from remote (source) master");
          return Failure(mq.error());
        }
        // Filled in only after all the calls have succeeded, so the result never mixes answers
        // from two attempts.
        info.version = *v;
        info.prefix = *prefix;
        info.mq = *mq;
        return Ok();
      },
      outgoingMasterTimeout);
  if (!reached) {
    log.Error().Err(reached.error()).Msg("Failed to get information from remote (source) master");
    return Failure(reached.error());
  }
  log.Info().Msg(fmt::format("Reached remote master, found version {} / {}, found channel prefix {}",
                             info.version.Version, info.version.Build, info.prefix));
  return info;
}

Result<void> synchronizationService::saveIncomingSource(const Context& ctx, client::API& source,
                                                        const incomingSourceInfo& info, const log::Logger& log) {
  log.Debug().Msg("saving incoming synchronization state");
  // Taken from the client, whose endpoints reachIncomingSource has just synchronized, rather than
  // from the stored request. The state then keeps the addresses the client uses now.
  const client::Endpoint sourceEndpoints = source.Endpoint();
  // Prefixes, source endpoints and queue configuration go into the state in one update, so they
  // always belong to the same source answer.
  auto saved = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    auto& in = state.Incoming;
    in.Request.Source = sourceEndpoints;
    in.SourceChannelPrefix = info.prefix;
    in.TargetChannelPrefix = config_.myChannelPrefix;
    // Replaces the whole structure rather than its Config alone, so an expiration recorded for an
    // earlier configuration is not carried over to this one.
    in.RemoteMQConfig = syncmaster::RemoteMessageQueueConfig{.Config = info.mq.Clone()};
    // No shard is touched by this update, so the list of changed shards is empty.
    return ShardChanges{};
  });
  if (!saved) log.Error().Err(saved.error()).Msg("Failed to update synchronization state");
  return saved;
}

Result<void> synchronizationService::prepareIncomingCluster(const Context& ctx, const log::Logger& log) {
  // Both the database and its client may be absent. Without this check the next line's pointer
  // would be used unchecked.
  if (!config_.database || !config_.database->ClientV2()) return Failure(New("no database client"));
  auto database = config_.database->ClientV2();
  log.Info().Msg("Preparing system collections for synchronization");
  // Runs before the switch to read-only, since preparing the collections changes them.
  if (auto prepared = sorveldb::PrepareSystemCollectionsForIncomingSync(ctx, *database, log); !prepared) {
    log.Error().Err(prepared.error()).Msg("Failed to prepare system collection for synchronization");
    return prepared;
  }
  log.Info().Msg("Prepared system collections for synchronization");
  // From here the cluster is read-only for its users while the synchronization lasts. A
  // cancellation undoes this in restoreIncomingCluster.
  if (auto readOnly = database->SetServerMode(ctx, ServerModeReadOnly); !readOnly) {
    log.Error().Err(readOnly.error()).Msg("Couldn't enable readonly mode");
    return readOnly;
  }
  return Ok();
}

// Gives the data channel of the assigned receive-inventory task. The result has three forms: a
// failure, no value when the task is not assigned yet, and the channel. The caller ends its pass
// without an error on the second.
Result<std::optional<std::string>> synchronizationService::receiveInventoryChannel(const Context& ctx,
                                                                                   const log::Logger& log) {
  auto* tasksAPI = config_.taskAPI;
  const std::vector<TaskPredicate> lookup{TaskPredicates.ByType(tasks::TaskTypeReceiveInventory),
                                          TaskPredicates.ByTarget(incomingTargetID)};
  // A task left by an earlier pass is used again, which keeps repeated passes from making a new
  // topic and a second task each time.
  if (tasksAPI->Tasks(lookup).empty()) {
    log.Debug().Msg("creating channel for receive-inventory task");
    // The topic has to exist before the task, because the task is registered with it as its data
    // channel.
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
  // Looks the tasks up again instead of using what was registered above. This serves both the new
  // and the already existing task, and shows whether it is assigned at this moment.
  const auto found = tasksAPI->Tasks(lookup);
  // The empty check comes first, since front() on an empty list is undefined.
  if (found.empty() || !found.front().IsAssigned()) {
    log.Warn().Int("task-count", static_cast<int64_t>(found.size())).Msg("Expected 1 assigned task");
    return std::optional<std::string>();
  }
  // The channel is read from the task and not from the topic made above, because in a repeated
  // pass the topic belongs to the task of an earlier one.
  return std::optional<std::string>(found.front().Task.Channels.Data);
}

// Tells the source where to send, using the cluster ID that later calls about shards and
// cancellation name again. It does not refresh the endpoints, as reachIncomingSource has done so
// earlier in the same pass.
Result<void> synchronizationService::registerWithSource(const Context& ctx, client::API& source,
                                                        const std::string& clusterID, const std::string& inventory) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        // Asked for inside the attempt, so each retry sends a configuration obtained for it, with
        // a token lifetime that matches the expiration computed below.
        auto own = config_.mq->CreateMessageQueueConfig(c);
        if (!own) return Failure(own.error());
        client::OutgoingSynchronizationRequest request;
        request.ID = clusterID;
        // The callback is optional. Without it the request goes out with an empty endpoint.
        request.Target = config_.getMasterEndpoint ? config_.getMasterEndpoint(false) : client::Endpoint{};
        request.Channels.Inventory = inventory;
        request.MessageQueueConfig = own->Clone();
        if (auto answered = source.Master().OutgoingSynchronization(c, request); !answered) {
          return Failure(answered.error());
        }
        // Recorded only after the source has accepted the request, as only then does it hold this
        // token. The expiration is worked out from the current time and the lifetime that came
        // with the configuration just sent.
        setIncomingTokenExpiration(NewClientTokenExpiration(clock().Now(), own->TokenTTL));
        return Ok();
      },
      outgoingMasterTimeout);
}

// ---- Cancelling: the target stops receiving and returns to normal operation ----

Result<void> synchronizationService::cancelIncoming(const Context& ctx, const std::string& clusterID,
                                                    const SynchronizationStateCancellation& cancellation,
                                                    const log::Logger& log) {
  auto made = SourceForStep(createIncomingMasterClient(), log);
  if (!made) return Failure(made.error());
  const auto source = *made;
  // A forced cancellation goes on without the source; the error is
  // remembered as the cancellation's abort.
  Error remembered;
  // Comes before the local tasks are cancelled, so the source is asked to stop sending while its
  // receivers still exist.
  auto told = cancelAtSource(ctx, *source, clusterID, cancellation, log);
  if (!told) {
    // Without force the pass ends here with the tasks still running, and the next pass tries the
    // source again. With force the error is only remembered, and the rest of the cancellation goes
    // on.
    if (!cancellation.Force) return Failure(Wrap(told.error(), "CancelOutgoingSynchronization failed"));
    log.Warn().Msg("Continuing to cancel synchronization without having updated the remote master");
    remembered = told.error();
  }
  // No receiver may be left when the cluster goes back to normal operation, or it could go on
  // writing into collections that are being restored.
  auto none = cancelIncomingTasks(ctx, log);
  if (!none) return Failure(none.error());
  // Tasks that are still there end the pass without an error. The status stays at cancelling, so
  // the next pass starts again at the source, where an answer of 404 counts as done.
  if (!*none) return Ok();
  // Pointless if the source never got the request, so it is left out then. A source that does not
  // confirm in time does not hold up the cancellation, forced or not; it only marks the result as
  // aborted.
  if (told) {
    if (auto stopped = confirmSourceStopped(ctx, *source, clusterID); !stopped) {
      log.Warn().Err(stopped.error()).Msg("Continuing to cancel synchronization without having correct source DC state");
      remembered = stopped.error();
    }
  }
  // Comes before the state is cleared. Once the status is inactive, later passes return at once
  // and would not repeat a restore that failed.
  if (auto restored = restoreIncomingCluster(ctx, cancellation.TargetServerMode, log); !restored) return restored;
  // The remembered error becomes a plain flag: true if the source could not be told or did not
  // confirm that it stopped.
  return clearIncomingState(ctx, static_cast<bool>(remembered), log);
}

Result<void> synchronizationService::cancelAtSource(const Context& ctx, client::API& source,
                                                    const std::string& clusterID,
                                                    const SynchronizationStateCancellation& cancellation,
                                                    const log::Logger& log) {
  log.Debug()
      .Dur("timeout", cancellation.OutgoingSynchronizationTimeout)
      .Msg("Calling remote master to cancel outgoing synchronization...");
  // The limit comes from the cancellation itself. With a forced timeout of 15 seconds, the source
  // gets that long to accept the call before the target goes on without it.
  auto told = retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        if (auto synced = SyncEndpoints(c, source, log); !synced) return synced;
        auto cancelled = source.Master().CancelOutgoingSynchronization(c, clusterID, cancellation.SourceServerMode.value);
        // A 404 means that the source does not know this cluster ID, for instance because an
        // earlier pass has already cancelled it. Treating it as an error would keep a repeated
        // pass from ever finishing.
        if (!cancelled && !client::IsStatusErrorWithCode(cancelled.error(), 404)) return cancelled;
        return Ok();
      },
      cancellation.OutgoingSynchronizationTimeout);
  if (!told) log.Error().Err(told.error()).Msg("Call to remote master to cancel outgoing synchronization failed");
  return told;
}

// Returns true once no incoming task is left and false while some remain. The one predicate covers
// both the receive-inventory and the receive-shard tasks, since both are registered with the
// incoming target ID.
Result<bool> synchronizationService::cancelIncomingTasks(const Context& ctx, const log::Logger& log) {
  auto* tasksAPI = config_.taskAPI;
  const std::vector<TaskPredicate> all{TaskPredicates.ByTarget(incomingTargetID)};
  for (const auto& task : tasksAPI->Tasks(all)) {
    // The first failure ends the loop. Tasks cancelled so far stay cancelled, and the next pass
    // deals with those still listed.
    if (auto cancelled = tasksAPI->CancelTask(ctx, task.ID); !cancelled) {
      log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
      return Failure(cancelled.error());
    }
  }
  // Asks again because an accepted cancellation does not prove that the task is gone.
  if (auto left = tasksAPI->Tasks(all); !left.empty()) {
    log.Warn().Int("tasks", static_cast<int64_t>(left.size())).Msg("Still tasks left for incoming synchronization");
    return false;
  }
  return true;
}

Result<void> synchronizationService::confirmSourceStopped(const Context& ctx, client::API& source,
                                                          const std::string& clusterID) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        // Retried until the source as a whole reports itself stopped, since cancelling there can
        // take longer than the call that started it.
        auto info = source.Master().Status(c, client::GetSyncStatusDetails{"short"});
        if (!info) return Failure(Wrap(info.error(), "failed to get source DC status"));
        if (SourceStopped(*info)) return Ok();
        // Only picks the error text. If this cluster is still listed, the error names its status
        // at the source; otherwise the ID is reported as unknown. Either way the attempt has
        // failed and is made again until the timeout.
        for (const auto& out : info->Outgoing) {
          if (out.ID == clusterID) {
            return Failure(New(fmt::format("source DC should be in \"{}\" state, but it is in \"{}\" state",
                                           "inactive", out.Status.Normalize().value)));
          }
        }
        return Failure(New(fmt::format("unknown source cluster ID \"{}\"", clusterID)));
      },
      kSourceStoppedTimeout);
}

// Goes through default mode even if the cluster is to end up read-only. A failure returns before
// the state is cleared, so the status stays at cancelling and the next pass restores again.
Result<void> synchronizationService::restoreIncomingCluster(const Context& ctx, const ServerMode& targetMode,
                                                            const log::Logger& log) {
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
  // The mode went to default first: restoring the collections writes.
  if (targetMode == ServerModeReadOnly) {
    // Happens only when the cancellation asked for this mode. With any other value, an empty one
    // included, the cluster stays in default mode and accepts writes.
    log.Info().Msg("Server mode is read-only on purpose after cancellation");
    if (auto readOnly = database->SetServerMode(ctx, ServerModeReadOnly); !readOnly) {
      return Failure(Wrap(readOnly.error(), "can not set read-only server mode"));
    }
  }
  return Ok();
}

Result<void> synchronizationService::clearIncomingState(const Context& ctx, bool aborted, const log::Logger& log) {
  auto cleaned = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    ShardChanges changes;
    // The shard map may be absent, so it is checked before it is read.
    if (state.Incoming.Shards) {
      // The keys are collected before Reset drops the shards. Afterwards there would be nothing
      // left to name the removed shards by.
      for (const auto& [key, shard] : *state.Incoming.Shards) changes.push_back({key});
    }
    state.Incoming.Reset();
    // Set after Reset, which would otherwise wipe both the status and the abort flag. The flag is
    // what remains to show that the source may not have stopped cleanly.
    state.Incoming.Status = SyncStatus{"inactive"};
    state.Incoming.Cancellation.Aborted = aborted;
    return changes;
  });
  if (!cleaned) return Failure(Wrap(cleaned.error(), "failed to cleanup synchronization state"));
  log.Info().Msg("Cleaned incoming synchronization state");
  return Ok();
}

// ---- A shard pass ----

Result<Duration> synchronizationService::updateIncomingSynchronizationShardTasks(
    const Context& ctx, int recentErrors, const ShardSynchronizationState& shard) {
  // Counted for each pass, also for those of inactive shards, which return on the next line.
  PackageMetrics().synchronizationUpdateIncomingShardTasks->WithLabelValues({shard.Status.value}).Inc();
  if (shard.Status.IsInactiveOrEmpty()) return Duration(0);
  std::string clusterID;
  {
    // The shard was handed in as a snapshot, but the cluster ID belongs to the shared state and is
    // copied under the lock.
    std::shared_lock lock(mutex_);
    clusterID = state_.ClusterID;
  }
  std::string localCollection = LocalCollectionName(shard.Collection);
  // Built from the local collection name, because that is what the tasks are registered with.
  // Using the source's name would miss the tasks of _jobs and _queues.
  std::vector<TaskPredicate> lookup{
      TaskPredicates.ByShardIndex(shard.ShardIndex), TaskPredicates.ByCollection(localCollection),
      TaskPredicates.ByDatabase(shard.Database), TaskPredicates.ByType(tasks::TaskTypeReceiveShard),
      TaskPredicates.ByTarget(incomingTargetID)};
  auto fields = logging::With(ctx, syncLog_)
                    .Str("db", shard.Database)
                    .Str("col", shard.Collection)
                    .Int("shard", shard.ShardIndex)
                    .Int("recent-errors", recentErrors);
  // The extra field appears only where the two names differ, as for _jobs and _jobsbackup.
  if (localCollection != shard.Collection) fields.Str("local-col", localCollection);
  // The strings and predicates are moved in only now, after the lookup and the log fields have
  // been built from them. The error threshold is settled here once for the whole pass: five recent
  // errors still let a failure stop a cancellation, six do not.
  incomingShardPass pass{.ctx = ctx,
                         .shard = shard,
                         .clusterID = std::move(clusterID),
                         .localCollection = std::move(localCollection),
                         .lookup = std::move(lookup),
                         .key = shard.CreateShardKey(),
                         .proceedDespiteErrors = recentErrors >= kCancelDespiteErrors,
                         .log = fields.Logger()};
  pass.log.Debug().Str("status", shard.Status.value).Msg("updateIncomingSynchronizationShardTasks");
  IncomingDoneLine done{pass.log, "updateIncomingSynchronizationShardTasks done", shard.Status.value};
  if (config_.taskAPI == nullptr) return Failure(New("no task service"));
  // Tested before IsActive, so a shard that is being cancelled gets its cancellation whether or
  // not that status counts as active.
  if (shard.Status.value == "cancelling") return cancelIncomingShard(pass);
  if (!shard.Status.IsActive()) return Duration(0);
  return runIncomingShard(pass);
}

// Tells the source, then cancels the shard's tasks, then removes its state. The state goes last
// because it is what brings the next pass back here if a step did not finish.
Result<Duration> synchronizationService::cancelIncomingShard(const incomingShardPass& pass) {
  const ShardSynchronizationState& shard = pass.shard;
  const log::Logger& log = pass.log;
  auto* tasksAPI = config_.taskAPI;
  auto made = createIncomingMasterClient();
  if (!made) return Failure(Wrap(made.error(), "Failed to create master client"));
  auto source = *made;
  // Closes the client on each return below, of which there are several.
  Defer close([&] { (void)source->Close(); });
  log.Debug().Msg("Calling remote master to cancel outgoing synchronization...");
  auto told = RetryShardCall(pass.ctx, *source, log, clock(), "CancelOutgoingSynchronizeShard failed",
                             [&](client::MasterAPI& master) -> Result<void> {
                               // Uses the source's collection name and not the local one, since
                               // the source knows the shard by its own name.
                               auto cancelled = master.CancelOutgoingSynchronizeShard(
                                   pass.ctx, pass.clusterID, shard.Database, shard.Collection,
                                   static_cast<int>(shard.ShardIndex));
                               // The source no longer knows the shard: done.
                               if (!cancelled && client::IsStatusErrorWithCode(cancelled.error(), 404)) return Ok();
                               return cancelled;
                             });
  if (!told) {
    log.Error().Err(told.error()).Msg("Call to remote master to cancel outgoing synchronize shard failed");
    // With five recent errors the failure ends the pass and the shard stays. With six the error is
    // logged and the tasks are cancelled anyway, so a source that is gone for good cannot keep the
    // shard forever.
    if (!pass.proceedDespiteErrors) return Failure(told.error());
    log.Error().Msg("Failed to cancel this shard many times now. Proceeding to cancel despite remote master error.");
  }
  for (const auto& task : tasksAPI->Tasks(pass.lookup)) {
    if (auto cancelled = tasksAPI->CancelTask(pass.ctx, task.ID); !cancelled) {
      log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
      // The same threshold applies to each task: below it the first failure ends the pass, from it
      // on the loop goes on to the remaining tasks.
      if (!pass.proceedDespiteErrors) return Failure(cancelled.error());
      log.Error().Msg("Failed to cancel this shard many times now. Proceeding to cancel despite task cancelation error.");
    }
  }
  // Holds even when errors are being passed over: a shard's state is not removed while one of its
  // tasks is still listed, since nothing would find that task again through the shard.
  if (auto left = tasksAPI->Tasks(pass.lookup); !left.empty()) {
    log.Warn().Int("tasks", static_cast<int64_t>(left.size())).Msg("Still tasks left for incoming shard synchronization");
    return Duration(0);
  }
  auto removed = updateState(pass.ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // If the shard has gone from the state in the meantime, there is nothing to write, and the
    // update is given up with notChangedError.
    if (!state.Incoming.RemoveShardState(shard).existed) return Failure(notChangedError);
    // The status of the incoming side depends on its shards, so it is worked out again within the
    // same update that removes one.
    state.Incoming.UpdateStatusFromShardStates();
    return ShardChanges{{pass.key}};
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

// Moves a shard forward a step at a time: finish a reset, register the task, wait for its
// assignment, then ask the source to send and go to initial-sync. Each step looks at what exists
// now, so a pass can pick up wherever the last one stopped.
Result<Duration> synchronizationService::runIncomingShard(incomingShardPass& pass) {
  const ShardSynchronizationState& shard = pass.shard;
  auto* tasksAPI = config_.taskAPI;
  // The reset flag is acted on only while the shard is initializing, before a task for it is
  // looked up.
  if (shard.Status.value == "initializing" && shard.Reset) {
    auto reset = resetIncomingShard(pass);
    if (!reset) return Failure(reset.error());
    // A value means that old tasks were just cancelled and the pass has to wait. No value means
    // that the way is clear, and the same pass goes on to register the new task.
    if (*reset) return **reset;
  }
  auto found = tasksAPI->Tasks(pass.lookup);
  // Applies to each active status and not just to initializing, so a running shard whose task has
  // disappeared gets a new one here.
  if (found.empty()) {
    // The channels come from the shard's state, and startSendingShard sends the source the same
    // ones, so sender and receiver meet on them.
    auto id = tasksAPI->RegisterTask(pass.ctx, tasks::TaskData{.Type = tasks::TaskTypeReceiveShard,
                                                               .Channels = {.Data = shard.Channels.Data,
                                                                            .Control = shard.Channels.Control},
                                                               .TargetID = incomingTargetID,
                                                               .Database = shard.Database,
                                                               .Collection = pass.localCollection,
                                                               .ShardIndex = shard.ShardIndex});
    if (!id) {
      pass.log.Error().Err(id.error()).Msg("Failed to register receive-shard task");
      return Failure(id.error());
    }
    pass.log.Debug().Str("task", *id).Msg("Started receive-shard task");
    // The source is not asked yet, because the new task has no worker at this point. A later pass
    // finds the task and goes on from there.
    return kIncomingRegisteredDelay;
  }
  // Past initializing, a shard that has its task needs nothing more from this pass.
  if (shard.Status.value != "initializing") return Duration(0);
  // From here on every line of the pass names the task, its last one included.
  pass.log = pass.log.With().Str("task", found.front().ID).Logger();
  // Data should not be asked for before a worker is there to receive it, so the pass comes back in
  // a second.
  if (!found.front().IsAssigned()) {
    pass.log.Debug().Int("tasks", static_cast<int64_t>(found.size())).Msg("receive-shard task was not assigned yet");
    return kIncomingNotAssignedDelay;
  }
  // The status moves on only after the source has accepted the shard. If either call fails the
  // shard stays at initializing, and the next pass asks the source again.
  if (auto asked = startSendingShard(pass); !asked) return Failure(asked.error());
  if (auto moved = updateIncomingShard(pass,
                                       [](ShardSynchronizationState& s) {
                                         s.Status = SyncStatus{"initial-sync"};
                                         s.Volatile.StatusMessage = "task running";
                                       });
      !moved) {
    return Failure(moved.error());
  }
  return Duration(0);
}

// Takes at least two passes when tasks exist. The first cancels them and returns ten seconds with
// the flag still set; a later one finds none, clears the flag and returns no value, which lets the
// caller continue.
Result<std::optional<Duration>> synchronizationService::resetIncomingShard(const incomingShardPass& pass) {
  auto* tasksAPI = config_.taskAPI;
  const log::Logger& log = pass.log;
  log.Info().Msg("Initializing+Reset, check if tasks need to be canceled");
  if (auto found = tasksAPI->Tasks(pass.lookup); !found.empty()) {
    log.Info().Int("tasks", static_cast<int64_t>(found.size())).Msg("Canceling tasks");
    for (const auto& task : found) {
      if (auto cancelled = tasksAPI->CancelTask(pass.ctx, task.ID); !cancelled) {
        log.Error().Err(cancelled.error()).Str("task", task.ID).Msg("Failed to cancel task");
        return Failure(cancelled.error());
      }
    }
    // Returns without checking whether the tasks are gone. The next pass looks again, and cancels
    // again if any are still listed.
    return std::optional<Duration>(kIncomingResetDelay);
  }
  // The flag is cleared only once no task is left. Cleared earlier, a task from before the reset
  // could be taken for the new one.
  if (auto cleared = updateIncomingShard(pass, [](ShardSynchronizationState& s) { s.Reset = false; }); !cleared) {
    return Failure(cleared.error());
  }
  return std::optional<Duration>();
}

Result<void> synchronizationService::startSendingShard(const incomingShardPass& pass) {
  const ShardSynchronizationState& shard = pass.shard;
  const log::Logger& log = pass.log;
  auto made = SourceForStep(createIncomingMasterClient(), log);
  if (!made) return Failure(made.error());
  const auto source = *made;
  auto asked = RetryShardCall(pass.ctx, *source, log, clock(), "OutgoingSynchronizeShard failed",
                              [&](client::MasterAPI& master) -> Result<void> {
                                client::OutgoingSynchronizeShardRequest request;
                                // The same channels the receive-shard task was registered with, so
                                // the source writes where that task reads.
                                request.Channels = shard.Channels;
                                return master.OutgoingSynchronizeShard(pass.ctx, pass.clusterID, shard.Database,
                                                                       shard.Collection,
                                                                       static_cast<int>(shard.ShardIndex), request);
                              });
  if (!asked) {
    log.Error().Err(asked.error()).Msg("Failed to config shard synchronization on outgoing cluster (OutgoingSynchronizeShard)");
  }
  // The error is logged here and still returned, because the caller must not move the shard to
  // initial-sync after a failed request.
  return asked;
}

Result<void> synchronizationService::updateIncomingShard(const incomingShardPass& pass,
                                                         const std::function<void(ShardSynchronizationState&)>& change) {
  const ShardSynchronizationState& shard = pass.shard;
  const log::Logger& log = pass.log;
  // Applies a change only if the stored shard still has the status this pass started from. If the
  // pass began at initializing and the shard was set to cancelling meanwhile, the change is
  // dropped; otherwise the move to initial-sync would undo the cancellation.
  auto updated = updateState(pass.ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    bool changed = false;
    const bool found = state.Incoming.UpdateShardState(
        shard.Database, shard.Collection, shard.ShardIndex, [&](ShardSynchronizationState& stored, const ShardKey&) {
          // Compares inside the update, against the state being changed, and not beforehand, when
          // the status could still move between the check and the write.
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
    // Covers both a missing shard and a status that no longer matches. Giving up the update here
    // keeps an unchanged state from being written.
    if (!changed) return Failure(notChangedError);
    return ShardChanges{{pass.key}};
  });
  // The result goes back to the caller as well, which ends its pass on a failure and leaves the
  // shard to the next one.
  if (!updated) log.Error().Err(updated.error()).Msg("Failed to update synchronize shard state");
  return updated;
}

}  // namespace vivodareze::services::syncmaster
