// Configuring and ending the incoming synchronization, and the barrier that
// keeps the source read-only. The work that follows a change is done by the
// update loops, which these requests wake.
#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/trigger/wait.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/syncmaster/random_id.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using client::SyncStatus;

constexpr size_t kClusterIDLength = 20;
// The shortest ForceTimeout accepted for a forced cancellation. One that is not forced takes the
// fixed timeout below instead.
constexpr Duration kMinForceTimeout = seconds(15);
constexpr Duration kCancelOutgoingTimeout = seconds(120);
constexpr Duration kCancellationPoll = seconds(1);

std::vector<std::string> Texts(const client::Endpoint& e) { return std::vector<std::string>(e.begin(), e.end()); }

Error Status412(std::string message) { return client::NewStatusError(412, std::move(message)); }

}  // namespace

// Runs an operation against the source's masters. The precondition and the creation of the client
// share one lock, so the client belongs to the state that was checked. The lock is released before
// the first remote call, which may be slow.
Result<void> synchronizationService::runIncomingOperation(const Context& ctx, const IncomingOperation& operation,
                                                          const IncomingPrecondition& precondition) {
  Result<std::shared_ptr<client::API>> source = Failure(New("no client"));
  {
    std::shared_lock lock(mutex_);
    if (precondition) {
      // The precondition's text is kept, but the error takes the identity of a failed
      // precondition.
      if (auto ok = precondition(state_); !ok) return Failure(WithMessage(client::PreconditionFailedError, ok.error().Text()));
    }
    if (config_.clientCache == nullptr) return Failure(New("Failed to create master client: no client cache"));
    source = state_.Incoming.CreateMasterClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
  }
  if (!source) return Failure(Wrap(source.error(), "Failed to create master client"));
  // Closes the client on each way out from here, including a failed endpoint synchronisation.
  Defer close([&source] { (void)(*source)->Close(); });
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    return Failure(Wrap(synced.error(), "Failed to synchronize remote (source) master endpoints"));
  }
  return operation(ctx, **source);
}

// Gathers all that needs the source before it touches the state: its endpoints, the compatibility
// check and the message queue configuration. A source that fails in one of these steps therefore
// leaves the state as it was. The checks that depend on the current state are made inside the
// update itself.
Result<void> synchronizationService::Synchronize(const Context& ctx, const client::SynchronizationRequest& input,
                                                 client::API& ownMasters) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  if (config_.IncomingSyncDisallowed) {
    log.Info().Msg("Got Synchronize request, but sync is not allowed for this instance");
    return Failure(Status412("incoming sync is not allowed for this instance"));
  }
  log.Info().Strs("endpoint", Texts(input.Source)).Msg("Configuring incoming synchronization");
  if (auto valid = input.Validate(); !valid) return valid;

  // A temporary state that carries only the request, so that the client can be created the usual
  // way before anything is stored.
  IncomingSynchronizationState requested;
  requested.Request = input;
  auto source = config_.clientCache == nullptr
                    ? Result<std::shared_ptr<client::API>>(Failure(New("no client cache")))
                    : requested.CreateMasterClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
  if (!source) {
    log.Warn().Err(source.error()).Msg("Failed to create remote (source) master client");
    // A client that cannot be created is answered with 400, as a fault in the request. A source
    // that cannot be reached afterwards gives 412.
    return Failure(client::NewStatusError(400, "Failed to create remote master client: " + source.error().Text()));
  }
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Failure(Status412("Failed to synchronize remote master endpoints: " + synced.error().Text()));
  }
  client::SynchronizationRequest request = input;
  const client::Endpoint current = (*source)->Endpoint();
  if (current.size() != input.Source.size()) {
    log.Info()
        .Strs("requested-endpoint", Texts(input.Source))
        .Strs("synchronized-endpoint", Texts(current))
        .Msg("Found other master endpoints");
  }
  // The source's own list replaces what the caller typed. A request naming one of three masters is
  // stored with all three, so the later comparisons and connections use the full list.
  request.Source = current;

  auto compatibility = checkCompatibility(ctx, **source, ownMasters);
  if (!compatibility) {
    log.Error().Err(compatibility.error()).Msg("It is not possible to turn on synchronization");
    return Failure(compatibility.error());
  }
  // An empty error lets the request go on. The force flag takes part in the decision on what
  // counts as a refusal.
  if (Error refused = compatibility->ConvertToError(request.IsForce())) return Failure(Status412(refused.Text()));

  auto mq = (*source)->Master().CreateMessageQueueConfig(ctx);
  if (!mq) {
    log.Warn().Err(mq.error()).Msg("Failed to get MQ config from remote (source) master");
    return Failure(Status412("Failed to fetch remote MQ configuration: " + mq.error().Text()));
  }
  log.Info()
      .Strs("endpoints", Texts(mq->Config.Endpoints))
      .Str("ttl", FormatDuration(mq->TokenTTL))
      .Msg("Fetched remote MQ config");

  bool configured = false;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Set back at the start of each run of the lambda, so that a result from an earlier run cannot
    // count for a later one.
    configured = false;
    auto& in = state.Incoming;
    if (in.Status.value == "cancelling") {
      log.Info().Msg("synchronization is being cancelled");
      return Failure(Status412("synchronization is being cancelled"));
    }
    // Repeating the configured request is allowed. An equal endpoint list changes nothing, and a
    // different one is simply stored. In both cases configured stays false, so the update loops
    // are not woken.
    if (in.IsSame(request)) {
      if (in.Request.Source.Equals(request.Source)) return Failure(notChangedError);
      in.Request.Source = request.Source;
      return ShardChanges{};
    }
    // Reached only when the request differs from the stored one, so a source that is already set
    // belongs to another configuration and must be cancelled first.
    if (!in.Request.Source.empty()) {
      log.Info()
          .Strs("existing-endpoint", Texts(in.Request.Source))
          .Strs("new-endpoint", Texts(request.Source))
          .Msg("synchronization already configured");
      return Failure(Status412(fmt::format("synchronization already configured to [{}]",
                                           fmt::join(in.Request.Source, " "))));
    }
    // One endpoint in common with an outgoing target is enough to refuse, because the two data
    // centers would otherwise replicate into each other.
    if (state.Outgoing.Targets) {
      for (const auto& [id, target] : *state.Outgoing.Targets) {
        if (target.Request.Target.Intersection(request.Source).empty()) continue;
        log.Info()
            .Str("target-id", id)
            .Strs("target-endpoint", Texts(target.Request.Target))
            .Strs("new-endpoint", Texts(request.Source))
            .Msg("synchronization already configured");
        return Failure(Status412("synchronization already configured in reverse direction"));
      }
    }
    // The ID is created only once and kept afterwards, so that the source meets this cluster under
    // the same name again.
    if (state.ClusterID.empty()) state.ClusterID = NewRandomID(kClusterIDLength);
    in.Request = request;
    in.RemoteMQConfig = syncmaster::RemoteMessageQueueConfig{.Config = mq->Config, .Expiration = {}};
    in.Status = client::SyncStatusInitializing;
    configured = true;
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "failed to update incoming sync"));
  // The loops are woken only after the new state has been stored, so that they find it when they
  // look.
  if (configured) TriggerUpdate();
  return Ok();
}

// Polls until both sides are inactive, the local state first and then the source. The timeout is
// tested after the status, so at least one check is made however short it is. With 2.5 s and quick
// answers, the checks fall at 0, 1, 2 and 3 s, and the last one ends in a 408.
Result<void> synchronizationService::waitForCancellation(const Context& ctx, client::API& source, Duration timeout,
                                                         const CancellationProgress& progress) {
  const Time start = clock().Now();
  while (true) {
    SyncStatus status;
    {
      // The lock covers only the copy of the status; holding it through the remote call or the
      // sleep would block changes to the state.
      std::shared_lock lock(mutex_);
      status = state_.Incoming.Status.Normalize();
    }
    if (status.value == "inactive") {
      // The source counts as finished when it lists no outgoing synchronization, has no shards and
      // reports itself inactive. If the question fails, the error goes to progress and the loop
      // asks again.
      auto remote = source.Master().Status(ctx, client::GetSyncStatusDetailsShort);
      Error err;
      std::string message;
      if (!remote) {
        err = remote.error();
        message = "Can not get the status from the source data center: " + remote.error().Text();
      } else if (remote->Outgoing.empty() && remote->ShardsCount <= 0 && remote->Status.Normalize().value == "inactive") {
        return Ok();
      } else {
        message = "Synchronization is now inactive on the target data center. Waiting for the source data center to be "
                  "disabled";
      }
      if (progress) progress(err, message);
    }
    if (clock().Now() - start >= timeout) {
      return Failure(client::NewStatusError(408, "Synchronization did not became inactive in time."));
    }
    if (trigger::WaitWithContext(ctx, kCancellationPoll) == trigger::Action::ContextDone) return Failure(ctx.Err());
  }
}

Result<client::CancelSynchronizationResponse> synchronizationService::CancelSynchronization(
    const Context& ctx, const client::CancelSynchronizationRequest& request) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  log.Info().Msg("Cancelling incoming synchronization");
  // Created before the state changes: a failure here leaves the synchronization untouched, and the
  // wait further down has its client whatever the state holds by then.
  auto source = createIncomingMasterClient();
  if (!source) return Failure(Wrap(source.error(), "can not create source master client"));

  client::CancelSynchronizationResponse response;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Filled afresh on each run of the lambda, so that it describes the state that was really
    // changed.
    response = client::CancelSynchronizationResponse{};
    auto& in = state.Incoming;
    response.ClusterID = state.ClusterID;
    response.Source = in.Request.Source;
    if (in.Request.Source.empty()) return Failure(Status412("no synchronization is configured"));
    // A repeated cancellation is accepted. It replaces the force flag, the server modes and the
    // timeout of the earlier one, and the response tells the caller that cancelling was already
    // under way.
    if (in.Status.value == "cancelling") response.Cancelling = true;
    in.Cancellation.Force = request.Force;
    in.Cancellation.TargetServerMode = request.TargetServerMode;
    in.Cancellation.SourceServerMode = request.SourceServerMode;
    if (request.Force) {
      // Exactly 15 s passes and 14 s is answered with 400. The limit applies to forced requests
      // only.
      if (request.ForceTimeout < kMinForceTimeout) {
        return Failure(client::NewStatusError(
            400, "timeout is too short. Must be longer than " + FormatDuration(kMinForceTimeout)));
      }
      in.Cancellation.OutgoingSynchronizationTimeout = request.ForceTimeout;
    } else {
      in.Cancellation.OutgoingSynchronizationTimeout = kCancelOutgoingTimeout;
    }
    in.Status = client::SyncStatusCancelling;
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "updateStateIncoming failed"));
  TriggerUpdate();
  log.Info()
      .Bool("force", request.Force)
      .Str("force_timeout", FormatDuration(request.ForceTimeout))
      .Bool("already_cancelled", response.Cancelling)
      .Str("source_server_mode", request.SourceServerMode.value)
      .Str("timeout", FormatDuration(request.WaitTimeout))
      .Str("target_server_mode", request.TargetServerMode.value)
      .Msg("The synchronization has been set to be inactive");

  // Without a positive WaitTimeout the call returns at once, while the loops carry on with the
  // cancellation.
  if (request.WaitTimeout > Duration(0)) {
    response.Message =
        "The field 'WaitTimeout' is deprecated and will be removed in the future. After cancelling request please use "
        "\"/_api/sync\" endpoint to fetch status and check if synchronization is cancelled";
    auto waited = waitForCancellation(ctx, **source, request.WaitTimeout, [&log](const Error& err, const std::string& m) {
      log.Info().Err(err).Msg(m);
    });
    if (!waited) {
      // The wait failing does not take the cancellation back: it was stored above and goes on,
      // only the caller gets an error.
      if (client::IsStatusErrorWithCode(waited.error(), 408)) {
        log.Warn().Msg("Synchronization did not became inactive in time.");
      }
      return Failure(Wrap(waited.error(), "WaitForCancellation failed"));
    }
    log.Info().Msg("Synchronization is now inactive.");
  }
  return response;
}

// Turns a newly created client into one that knows the source's current masters, or passes on the
// first failure. Taking the creation result as a parameter lets the caller create the client under
// its own lock.
Result<std::shared_ptr<client::API>> synchronizationService::sourceClientReady(
    const Context& ctx, Result<std::shared_ptr<client::API>> source, const log::Logger& log) {
  if (!source) {
    log.Error().Err(source.error()).Msg("Failed to create master client");
    return source;
  }
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Failure(synced.error());
  }
  return source;
}

// Creates or cancels the barrier on the source. Status, cluster ID and client are taken under one
// lock so that they fit together, and the remote calls follow without it.
Result<void> synchronizationService::changeSourceBarrier(const Context& ctx, bool create) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  bool active = false;
  std::string clusterID;
  Result<std::shared_ptr<client::API>> source = Failure(New("no client cache"));
  {
    std::shared_lock lock(mutex_);
    active = state_.Incoming.Status.IsActive();
    clusterID = state_.ClusterID;
    if (config_.clientCache != nullptr) {
      source = state_.Incoming.CreateMasterClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
    }
  }
  if (!active) {
    return Failure(Status412(create ? "incoming synchronization should be active (running or initializing or initial-sync"
                                    : "incoming synchronization is in invalid state"));
  }
  source = sourceClientReady(ctx, std::move(source), log);
  if (!source) return Failure(source.error());
  auto& master = (*source)->Master();
  // Whatever the source answers now belongs to no barrier made before.
  barrierEvidence_.Reset();
  // The cluster ID tells the source which of its outgoing synchronizations is meant.
  auto done = create ? master.CreateOutgoingSynchronizationBarrier(ctx, clusterID)
                     : master.CancelOutgoingSynchronizationBarrier(ctx, clusterID);
  // The first reset cannot cover answers that come in while the call is under way, so these are
  // dropped as well. This happens before the result is looked at, because a failed call may still
  // have changed the source.
  barrierEvidence_.Reset();
  if (!done) {
    log.Error().Err(done.error()).Msg(create ? "Failed to activate synchronization barrier in source cluster"
                                             : "Failed to cancel synchronization barrier in source cluster");
    return done;
  }
  return Ok();
}

Result<void> synchronizationService::CreateSynchronizationBarrier(const Context& ctx) {
  return changeSourceBarrier(ctx, true);
}

Result<void> synchronizationService::CancelSynchronizationBarrier(const Context& ctx) {
  return changeSourceBarrier(ctx, false);
}

// Asks whether the source is read-only and then counts the shards that are known to have caught up
// since. The counts are filled in even when the question failed, with the error in out.err beside
// them.
BarrierStatusResult synchronizationService::GetSynchronizationBarrierStatus(const Context& ctx) {
  BarrierStatusResult out;
  // Taken before the source is asked and handed to Observe with the answer, which ties the answer
  // to the barrier as it stood at the time of the question.
  const uint64_t generation = barrierEvidence_.Generation();
  bool incoming = false;
  {
    // The lock must be released again before runIncomingOperation, which takes the same mutex
    // itself.
    std::shared_lock lock(mutex_);
    incoming = !state_.Incoming.Request.Source.empty();
  }
  if (!incoming) {
    // This data center as a source: its own server mode, dated by its clock.
    if (!config_.database) {
      out.err = New("no database client");
      return out;
    }
    auto mode = config_.database->ClientV2()->ServerMode(ctx);
    if (!mode) {
      out.err = mode.error();
    } else {
      out.status.SourceServerReadonly = mode->value == "readonly";
      // Only a read-only answer gets a time; otherwise there is no moment from which a shard could
      // count as caught up.
      if (out.status.SourceServerReadonly) out.status.SourceTime = record::Timestamp::FromTime(clock().Now());
    }
  } else {
    // No precondition is given, so the source is asked whatever the status of the synchronization
    // is.
    out.err = ErrorOf(runIncomingOperation(ctx, [&out](const Context& c, client::API& source) -> Result<void> {
      auto remote = source.Master().GetSynchronizationBarrierStatus(c);
      if (!remote) return Failure(remote.error());
      out.status.SourceServerReadonly = remote->SourceServerReadonly;
      out.status.SourceTime = remote->SourceTime;
      return Ok();
    }));
  }
  std::optional<Time> sourceTime;
  if (out.status.SourceTime) sourceTime = out.status.SourceTime->ToTime();
  // A failed question is observed like a source that is still writable, so it cannot serve as
  // evidence for the barrier.
  const std::optional<Time> from =
      barrierEvidence_.Observe(generation, out.status.SourceServerReadonly && !out.err, sourceTime);
  // A read-only source of an earlier version dates neither its answer nor
  // its batches: the flags alone count, as they did, rather than a wait
  // that never ends.
  const bool undated = !out.err && out.status.SourceServerReadonly && !out.status.SourceTime;
  // Counted after the source answered: evidence that arrived meanwhile counts.
  std::shared_lock lock(mutex_);
  if (state_.Incoming.Shards) {
    for (const auto& [key, shard] : *state_.Incoming.Shards) {
      // For a dated source the in-sync flag alone is not enough, since it may have been set before
      // the source became read-only; its time is weighed as well.
      const bool inSync = undated ? shard.Volatile.InSync
                                  : barrierEvidence::Counts(shard.Volatile.InSync, shard.Volatile.InSyncAt, from);
      // Both conditions are needed. Of three shards, one running and in sync, one running but
      // behind and one in sync but not running, the result is 1 in sync and 2 not.
      if (shard.Status.value == "running" && inSync) {
        ++out.status.InSyncShards;
      } else {
        ++out.status.NotInSyncShards;
      }
    }
  }
  return out;
}

}  // namespace vivodareze::services::syncmaster
