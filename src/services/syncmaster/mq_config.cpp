// The other side's queue configurations and their tokens: child tokens for
// tasks, renewals before expiry, recreation after a refusal, tokens pushed
// by targets, and the source's master endpoints kept current. Tokens are
// never logged.
#include <fmt/format.h>

#include "certificates/tls.h"
#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/trigger/wait.h"
#include "services/cluster/park.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

// The peer's masters renew the token: the new token and its time to live.
Result<client::DirectMQToken> renewDirectMQToken(const Context& ctx, client::API& peer, const std::string& token) {
  // The peer's list of masters is refreshed before the renewal is sent; if that fails, no renewal
  // is tried and the held token stays in use.
  if (auto synced = peer.SynchronizeMasterEndpoints(ctx); !synced) {
    return Failure(Wrap(synced.error(), "failed to synchronize master endpoints"));
  }
  // The wrapped error keeps its status code. The incoming side depends on this, as it tells a
  // refused token (401) from other failures by that code.
  auto renewed = peer.Master().RenewDirectMQToken(ctx, token);
  if (!renewed) return Failure(Wrap(renewed.error(), "failed to renew direct MQ token"));
  return renewed;
}

// For log lines: an expiry that has no text form appears as an empty string instead of failing the
// caller.
std::string ExpiryText(const ClientTokenExpiration& e) { return e.ClientTokenExpiresAt.Format().value_or(""); }

}  // namespace

// An empty targetID means the incoming side, any other value one outgoing target. The result is a
// clone made under the shared lock, so the caller can change its token and ask the peer without
// touching state_ or holding mutex_.
Result<client::MessageQueueConfig> synchronizationService::getMessageQueueConfig(const std::string& targetID) {
  std::shared_lock lock(mutex_);
  if (targetID.empty()) return state_.Incoming.RemoteMQConfig.Clone();
  if (const auto* target = state_.FindTarget(targetID)) return target->Request.MessageQueueConfig.Clone();
  return Failure(Errorf("unknown target '{}'", targetID));
}

// Every task gets a child of the stored token, which the peer lets expire
// with its parent; the stored token is not changed.
Result<client::MessageQueueConfig> synchronizationService::RemoteMessageQueueConfig(const Context& ctx,
                                                                                    const std::string& targetID) {
  auto config = getMessageQueueConfig(targetID);
  if (!config) return Failure(Wrap(config.error(), "getMessageQueueConfig failed"));
  // Without a token there is no parent to clone from, so the configuration goes out as stored. The
  // check comes before the one for the cache, so this case also works where no client cache is
  // set.
  if (config->Authentication.Client.ClientToken.empty()) return config;
  if (config_.clientCache == nullptr) return Failure(New("GetClient failed: no client cache"));
  client::Authentication auth;
  auth.TLS = config->Authentication;
  auto peer = config_.clientCache->GetClient(
      client::ExternalEndpoints(config->Endpoints, config_.UseFixedSourceEndpoints), auth, false);
  if (!peer) return Failure(Wrap(peer.error(), "GetClient failed"));
  auto child = (*peer)->Master().CloneDirectMQToken(ctx, config->Authentication.Client.ClientToken);
  if (!child) return Failure(Wrap(child.error(), "CloneDirectMQToken failed"));
  // Replaced in the local clone alone; the endpoints and the rest of the authentication go to the
  // task as they were stored.
  config->Authentication.Client.ClientToken = child->Token;
  return config;
}

// Receives what a target sends at the end of its recreateTokens. The ID in the request is the
// target's cluster ID, which is also the ID its entry has on this side.
Result<void> synchronizationService::UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& request) {
  // The token travels with a time to live, not a date, and the end is computed from this side's
  // clock. The clocks of the two clusters thus need not agree.
  const ClientTokenExpiration expiry = NewClientTokenExpiration(clock().Now(), request.TokenTTL);
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    const bool found = state.UpdateTarget(request.ID, [&](OutgoingSynchronizationState& target) {
      target.Request.MessageQueueConfig.Authentication.Client.ClientToken = request.Token;
      target.Expiration = expiry;
    });
    // An unknown ID must not create an entry: the push is refused with a not-found error, which
    // still reads as a 404 after the wrapping below.
    if (!found) {
      return Failure(WithMessage(client::NotFoundError,
                                 fmt::format("no synchronization is configured for target \"{}\"", request.ID)));
    }
    // Empty because a new token changes no shard. The other token updates in this file return the
    // same.
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "failed to update outgoing state"));
  logging::With(ctx, syncLog_)
      .Logger()
      .Info()
      .Str("cluster-id", request.ID)
      .Str("duration", FormatDuration(request.TokenTTL))
      .Msg("token updated");
  return Ok();
}

// Token and expiry are replaced in one updateState call. Stored apart, a new token could be judged
// by the old expiry and be renewed again at once, or an old one be held too long.
Result<void> synchronizationService::changeIncomingToken(const Context& ctx, const std::string& token, Duration ttl) {
  const ClientTokenExpiration expiry = NewClientTokenExpiration(clock().Now(), ttl);
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    state.Incoming.RemoteMQConfig.Config.Authentication.Client.ClientToken = token;
    state.Incoming.RemoteMQConfig.Expiration = expiry;
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "Failed to update incoming direct MQ token"));
  syncLog_.Info().Str("token-ttl", FormatDuration(ttl)).Msg("Renewed incoming MQ client token");
  return Ok();
}

// Works on copies taken at the start. A token that is not yet due is left alone, a due one is
// renewed by the source, and one the source refuses with 401 is replaced through recreateTokens.
// With 2 h 1 min left nothing is sent; with 1 h 59 min, or with an unknown expiry, the renewal
// goes out.
Result<void> synchronizationService::updateIncomingSynchronizationDirectMQToken(const Context& ctx) {
  client::SyncStatus status;
  syncmaster::RemoteMessageQueueConfig remote;
  // Starts as a failure so that a missing cache can be reported later. It is looked at only once a
  // renewal is due, so an inactive side returns Ok even without a cache.
  Result<std::shared_ptr<client::API>> peer = Failure(New("no client cache"));
  {
    // Status, token and client are taken under one lock, so they belong to the same state. The
    // scope ends before the requests to the source, which would otherwise keep writers waiting on
    // mutex_.
    std::shared_lock lock(mutex_);
    status = state_.Incoming.Status;
    remote = state_.Incoming.RemoteMQConfig;
    if (config_.clientCache != nullptr) {
      peer = state_.Incoming.CreateDirectMQClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
    }
  }
  // Declared after peer, so it runs before peer is destroyed, and it covers the early returns too.
  // A failed result holds no client to close.
  Defer close([&peer] {
    if (peer) (void)(*peer)->Close();
  });
  if (status.IsInactiveOrEmpty()) {
    syncLog_.Debug().Msg("Synchronization is inactive, no need to renew incoming direct MQ token");
    return Ok();
  }
  if (!remote.ClientTokenRenewalNeeded(clock().Now())) {
    syncLog_.Debug().Str("expires-at", ExpiryText(remote.Expiration)).Msg("No need to renew incoming direct MQ token yet");
    return Ok();
  }
  if (!peer) return Failure(Wrap(peer.error(), "Failed to create incoming (source) master client"));
  auto renewed = renewDirectMQToken(ctx, **peer, remote.Config.Authentication.Client.ClientToken);
  if (renewed) {
    if (auto changed = changeIncomingToken(ctx, renewed->Token, renewed->TokenTTL); !changed) {
      return Failure(Wrap(changed.error(), "changeIncomingToken failed"));
    }
    return Ok();
  }
  // A renewal cannot help a token the source no longer accepts. The call is forced because the
  // expiry known here may still lie ahead: with 1 h left, an unforced recreateTokens would keep
  // the refused token.
  if (client::IsStatusErrorWithCode(renewed.error(), 401)) {
    if (auto recreated = recreateTokens(ctx, true); !recreated) {
      return Failure(Wrap(recreated.error(), "Failed to recreate incoming direct MQ token"));
    }
    return Ok();
  }
  // On other errors, such as an unreachable source, the stored token and its expiry stay
  // unchanged, so a later call finds the renewal still due.
  return Failure(Wrap(renewed.error(), "renewDirectMQToken failed for incoming synchronization service"));
}

// The outgoing side never recreates: the target pushes a new token itself.
Result<void> synchronizationService::updateOutgoingSynchronizationDirectMQToken(
    const Context& ctx, const OutgoingSynchronizationState& target) {
  // The target is read without taking mutex_, here and below, so the caller must pass an object
  // that nobody changes during the call, such as a clone.
  if (!target.ClientTokenRenewalNeeded(clock().Now())) {
    syncLog_.Debug().Str("expires-at", ExpiryText(target.Expiration)).Msg("No need to renew outgoing direct MQ token yet");
    return Ok();
  }
  if (config_.clientCache == nullptr) return Failure(New("Failed to create outgoing master client: no client cache"));
  auto peer = target.CreateDirectMQClient(*config_.clientCache);
  if (!peer) return Failure(Wrap(peer.error(), "Failed to create outgoing master client"));
  // Needs no check, unlike on the incoming side, because a failed client has already returned
  // above.
  Defer close([&peer] { (void)(*peer)->Close(); });
  auto renewed = renewDirectMQToken(ctx, **peer, target.Request.MessageQueueConfig.Authentication.Client.ClientToken);
  if (!renewed) return Failure(Wrap(renewed.error(), "the MQ parent token is unauthorized"));
  const ClientTokenExpiration expiry = NewClientTokenExpiration(clock().Now(), renewed->TokenTTL);
  const std::string& id = target.Request.ID;
  auto updated = updateState(ctx, false, [&](SynchronizationState& state) -> Result<ShardChanges> {
    const bool found = state.UpdateTarget(id, [&](OutgoingSynchronizationState& t) {
      t.Request.MessageQueueConfig.Authentication.Client.ClientToken = renewed->Token;
      t.Expiration = expiry;
    });
    // The target can be removed while the peer is being asked, which is why it is looked up again
    // by ID. Without an entry there is no place for the renewed token.
    if (!found) return Failure(notChangedError);
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "Failed to update outgoing direct MQ token"));
  syncLog_.Info()
      .Str("target", id)
      .Str("token-ttl", FormatDuration(renewed->TokenTTL))
      .Msg("Renewed outgoing MQ client token");
  return Ok();
}

// Replaces the whole stored configuration, endpoints included, where changeIncomingToken replaces
// just the token and its expiry. A reply with a time to live of 3600000000000 ns expires one hour
// from the local now.
Result<void> synchronizationService::createRemoteMQConfig(const Context& ctx, client::API& source) {
  auto config = source.Master().CreateMessageQueueConfig(ctx);
  if (!config) return Failure(Wrap(config.error(), "Failed to get MQ config from remote (source) master"));
  const ClientTokenExpiration expiry = NewClientTokenExpiration(clock().Now(), config->TokenTTL);
  std::string clusterID;
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Copied out while the state is at hand, so that the log line below needs no lock of its own.
    clusterID = state.ClusterID;
    state.Incoming.RemoteMQConfig = syncmaster::RemoteMessageQueueConfig{.Config = config->Config, .Expiration = expiry};
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "Failed to update synchronization state"));
  syncLog_.Info()
      .Str("cluster-id", clusterID)
      .Strs("endpoints", std::vector<std::string>(config->Config.Endpoints.begin(), config->Config.Endpoints.end()))
      .Str("expires-at", ExpiryText(expiry))
      .Msg("remote MQ config recreated");
  return Ok();
}

// Handles two tokens that run in opposite directions: the one the source issued for this cluster,
// and the one this cluster issues for the source. The first is replaced when forced or expired,
// the second only when its own expiry has passed, whatever force says. A failure in the first part
// ends the call before the second.
Result<void> synchronizationService::recreateTokens(const Context& ctx, bool force) {
  // In other states the call is refused before the source is asked; the caller then sees error
  // 412.
  auto precondition = [](const SynchronizationState& state) -> Result<void> {
    if (state.Incoming.Status.IsInitialSyncOrRunning()) return Ok();
    return Failure(New("recreate token works only on incoming DC with status running or initial-sync"));
  };
  return runIncomingOperation(
      ctx,
      [this, force](const Context& c, client::API& source) -> Result<void> {
        bool expired = false, ownExpired = false;
        std::string clusterID;
        {
          // Both expiries are read under one lock, so the two decisions below rest on the same
          // state, and the lock is gone before the source is asked.
          std::shared_lock lock(mutex_);
          expired = state_.Incoming.RemoteMQConfig.IsExpired(clock().Now());
          ownExpired = state_.Incoming.expiresAt.IsExpired(clock().Now());
          clusterID = state_.ClusterID;
        }
        // The loop in RunUpdateMQConfig passes false and replaces an expired token only; a 401
        // during renewal passes true and does not wait for the expiry.
        if (force || expired) {
          syncLog_.Info()
              .Str("cluster-id", clusterID)
              .Bool("force", force)
              .Bool("expired", expired)
              .Msg("creating remote MQ config");
          if (auto created = createRemoteMQConfig(c, source); !created) {
            return Failure(Wrap(created.error(), "recreateRemoteMQConfig failed"));
          }
        }
        // A new leader does not know when the token it handed out ends. That counts as expired, so
        // the first run pushes one, and later runs skip the push until its time to live has
        // passed.
        if (!ownExpired) return Ok();
        if (config_.mq == nullptr) return Failure(New("failed to create local MQ config: no topic registry"));
        auto local = config_.mq->CreateMessageQueueConfig(c);
        if (!local) return Failure(Wrap(local.error(), "failed to create local MQ config"));
        // The ID is this cluster's own, since the source keeps its targets under their cluster
        // IDs; UpdateMessageQueue on the other side looks it up.
        client::UpdateMQConfigRequest push{.ID = clusterID,
                                           .Token = local->Config.Authentication.Client.ClientToken,
                                           .TokenTTL = local->TokenTTL};
        if (auto pushed = source.Master().UpdateMessageQueue(c, push); !pushed) {
          return Failure(Wrap(pushed.error(), "failed to update remote MQ config"));
        }
        // Recorded after the push has succeeded. Set earlier, a failed push would count as done,
        // and with a time to live of 24 h the source would get no new token for a day.
        setIncomingTokenExpiration(NewClientTokenExpiration(clock().Now(), local->TokenTTL));
        return Ok();
      },
      precondition);
}

// Sleeps until authTrigger_ wakes it, then checks both tokens through recreateTokens. The timeout
// of 8760 h is a year, so in practice the trigger sets the pace. ContextDone is the one action
// that ends the loop.
void synchronizationService::RunUpdateMQConfig(const Context& ctx) {
  GaugedLoop loop(ctx);
  while (cluster::Park(loop, ctx, std::chrono::hours(24 * 365), &authTrigger_) !=
         trigger::Action::ContextDone) {
    bool due = false;
    {
      // Keeps a wake-up in another state from starting an operation that the precondition of
      // recreateTokens would refuse. That precondition still decides, as the status can change
      // after this lock is released.
      std::shared_lock lock(mutex_);
      due = state_.Incoming.Status.IsInitialSyncOrRunning();
    }
    // The result is dropped on purpose so that one failure does not end the loop; an expired token
    // is still expired at the next wake-up and is tried again.
    if (due) (void)recreateTokens(ctx, false);
  }
}

// Asks the source for its current masters and stores them if they differ from the ones in use. The
// status and endpoints read at the start are kept to detect a change made meanwhile.
Result<void> synchronizationService::updateIncomingSynchronizationMasterEndpoint(const Context& ctx) {
  // Fixed endpoints are meant to stay as configured, so the source is not even asked.
  if (config_.UseFixedSourceEndpoints) return Ok();
  client::SyncStatus status;
  client::Endpoint source;
  Result<std::shared_ptr<client::API>> peer = Failure(New("no client cache"));
  {
    std::shared_lock lock(mutex_);
    status = state_.Incoming.Status;
    source = state_.Incoming.Request.Source;
    if (config_.clientCache != nullptr) peer = state_.Incoming.CreateMasterClient(*config_.clientCache, false);
  }
  Defer close([&peer] {
    if (peer) (void)(*peer)->Close();
  });
  if (status.IsInactiveOrEmpty()) return Ok();
  if (!peer) return Failure(Wrap(peer.error(), "Failed to create incoming (source) master client"));
  auto changed = (*peer)->SynchronizeMasterEndpoints(ctx);
  if (!changed) return Failure(Wrap(changed.error(), "Failed to synchronize incoming (source) master endpoints"));
  // False means the list is the same, and then no state is written.
  if (!*changed) return Ok();
  const client::Endpoint current = (*peer)->Endpoint();
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    auto& in = state.Incoming;
    // The source was asked without the lock. If the synchronization was stopped or pointed at
    // another source in the meantime, the answer belongs to the old one and would overwrite the
    // new endpoints, so it is dropped.
    if (in.Status.value != status.value || !in.Request.Source.Equals(source)) return Failure(notChangedError);
    in.Request.Source = current;
    return ShardChanges{};
  });
  if (!updated) return Failure(Wrap(updated.error(), "Failed to update incoming (source) master endpoints"));
  syncLog_.Info()
      .Strs("endpoints", std::vector<std::string>(current.begin(), current.end()))
      .Msg("Incoming (source) master endpoints changed");
  return Ok();
}

}  // namespace vivodareze::services::syncmaster

namespace vivodareze::services::syncmaster {

// Whole days left (hours / 24, cut toward zero): 0 within the last day on
// either side of the end, negative once expired.
void synchronizationService::updateIncomingSynchronizationTLSExpiration(const Context&) {
  client::SyncStatus status;
  tasks::TLSAuthentication auth;
  {
    std::shared_lock lock(mutex_);
    status = state_.Incoming.Status;
    auth = state_.Incoming.Request.Authentication;
  }
  // This and the other early returns leave the gauge at its last value; it is not reset to 0,
  // which would read as a certificate about to expire.
  if (status.IsInactiveOrEmpty() || auth.Client.ClientCertificate.empty()) return;
  auto tls = certificates::CreateTLSConfigFromAuthentication(
      certificates::StaticTLSAuthentication(auth.CACertificate, auth.Client.ClientCertificate, auth.Client.ClientKey),
      false);
  if (!tls) {
    syncLog_.Warn()
        .Err(tls.error())
        .Msg("Failed to create TLS config from incoming synchronization (client authentication)");
    return;
  }
  auto expires = certificates::GetCertificateExpirationDate(&*tls);
  if (!expires) return;
  const Duration left = *expires - clock().Now();
  // Both steps cut toward zero. 35 h 59 min gives 35, then 35 / 24 = 1; 23 h left and 23 h past
  // both give 0; 30 h past gives -30 / 24 = -1.
  const auto days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
  PackageMetrics().synchronizationClientCertificateExpirationDays->Set(static_cast<double>(days));
  syncLog_.Debug().Msgf("Incoming synchronization client certificate will expire in {}", FormatDuration(left));
}

}  // namespace vivodareze::services::syncmaster
