/*
 * Turns a change of the held synchronization state into agency key writes, and reads the state
 * back on load. An update runs on a private clone, is diffed against state_ into key changes, goes
 * to the agency in one transaction, and is swapped into memory after the write succeeded.
 * persistenceMutex_ covers the diff, the write and the swap, while mutex_ guards state_ itself and
 * is held briefly, so readers do not wait for the agency. A load first converts a tree of the
 * older structure, because its arrays do not fit the map types the full read decodes into.
 */
#include "services/syncmaster/sync_persistence.h"

#include "pkg/logging/logging.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/status_tracker.h"
#include "quorvex/agency/keys.h"
#include "quorvex/codec.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {

// updateState tests for it with Is and then answers Ok without a write, a swap or a version step,
// so the changes made to the private copy are dropped.
const Error notChangedError = Sentinel("not changed");

namespace {

using quorvex::agency::Key;
using quorvex::agency::KeyChangerPtr;
using sorveldb::KeyChanges;

// A set to JSON null: the agency's own set without a value would be refused,
// and a node that held shards must read back as "no map", not be left alone.
class KeySetNull final : public quorvex::agency::KeyChanger {
 public:
  explicit KeySetNull(Key key) : key_(std::move(key)) {}
  std::string GetKey() const override { return quorvex::agency::CreateFullKey(key_); }
  std::optional<quorvex::Body> GetNew() const override { return quorvex::Body::FromJSON("null"); }
  std::string GetOperation() const override { return "set"; }

 private:
  Key key_;
};

template <class T>
KeyChangerPtr Set(const Key& key, const T& value) {
  return quorvex::agency::NewKeySet(key, quorvex::BodyOf(value), Duration(0));
}

// No map and an empty map are stored differently: nullopt becomes null, a map whose last shard was
// removed becomes {}. A load gives the same two values back.
KeyChangerPtr SetShards(const Key& key, const ShardsSynchronizationState& shards) {
  if (!shards) return std::make_shared<KeySetNull>(key);
  return Set(key, *shards);
}

const Key incomingKey = synchronizationStateKey.CreateSubKey({"incoming"});
const Key targetsKey = synchronizationStateKey.CreateSubKey({"outgoing", "targets"});
const Key structureVersionKey = synchronizationStateKey.CreateSubKey({"structureVersion"});

// The element is added as one path part, so a shard key such as "db:c:1" ends up as
// incoming/shards/db:c:1 and its colons do not split it.
Key Sub(const Key& key, const std::string& element) { return key.CreateSubKey({element}); }

// The shards of one side: the whole map when the last shard went (no single
// key written then), else each listed key set or deleted as it stands now.
void DiffShards(const Key& sideKey, const ShardChanges& changes, const ShardsSynchronizationState& oldShards,
                const ShardsSynchronizationState& newShards, KeyChanges& out) {
  const Key shardsKey = Sub(sideKey, "shards");
  // Going from one shard to none takes this branch, and so does a reset of many. The listed keys
  // are then not looked at, since the one set replaces the whole node.
  if (ShardCount(newShards) == 0 && ShardCount(oldShards) > 0) {
    out.push_back(SetShards(shardsKey, newShards));
    return;
  }
  for (const auto& change : changes) {
    // The change list is not split by target, so with several targets the same key is looked up in
    // each of them. A listed key that the new map lacks becomes a delete, without a look at the
    // old map.
    const ShardSynchronizationState* now = nullptr;
    if (newShards) {
      if (auto it = newShards->find(change.Index); it != newShards->end()) now = &it->second;
    }
    if (now == nullptr) {
      out.push_back(quorvex::agency::NewKeyDelete(Sub(shardsKey, change.Index)));
      continue;
    }
    const ShardSynchronizationState* before = nullptr;
    if (oldShards) {
      if (auto it = oldShards->find(change.Index); it != oldShards->end()) before = &it->second;
    }
    // A shard where just the volatile part moved, such as a new Delay, yields no write. The new
    // value still reaches memory through the swap in updateState.
    if (before != nullptr && !before->IsPersistentChanged(*now)) continue;
    out.push_back(Set(Sub(shardsKey, change.Index), *now));
  }
}

// The client token is not compared. After a token-only update memory is ahead of the agency, until
// a new certificate, key or CA writes the whole object with the token held at that time.
bool SameCredentials(const tasks::TLSAuthentication& a, const tasks::TLSAuthentication& b) {
  return a.Client.ClientCertificate == b.Client.ClientCertificate && a.Client.ClientKey == b.Client.ClientKey &&
         a.CACertificate == b.CACertificate;
}

}  // namespace

// Compares the cluster ID and one side. A step called for the outgoing side that also sets
// Incoming.Status gets that status into memory through the swap, but no key change is made for it
// here.
KeyChanges diffSynchronizationStates(const ShardChanges& changes, bool incoming, const SynchronizationState& oldState,
                                     const SynchronizationState& newState) {
  KeyChanges out;
  if (oldState.ClusterID != newState.ClusterID) {
    out.push_back(Set(Sub(synchronizationStateKey, "cluster-id"), newState.ClusterID));
  }
  auto side = incoming ? diffSynchronizationStatesIncoming(changes, oldState.Incoming, newState.Incoming)
                       : diffSynchronizationStatesOutgoing(oldState.Outgoing.Targets, newState.Outgoing.Targets,
                                                           changes);
  out.insert(out.end(), side.begin(), side.end());
  return out;
}

KeyChanges diffSynchronizationStatesIncoming(const ShardChanges& changes, const IncomingSynchronizationState& o,
                                             const IncomingSynchronizationState& n) {
  KeyChanges out;
  // Equals ignores the order of the endpoints: {a, b} turned into {b, a} writes nothing, though
  // the swapped-in copy holds the new order.
  if (!o.Request.Source.Equals(n.Request.Source)) out.push_back(Set(Sub(incomingKey, "source"), n.Request.Source));
  // The whole object goes with a new certificate or key, the client token
  // included; the token alone is renewed often and is not worth a write.
  if (!SameCredentials(o.Request.Authentication, n.Request.Authentication)) {
    out.push_back(Set(Sub(incomingKey, "authentication"), n.Request.Authentication));
  }
  if (o.Status.value != n.Status.value) out.push_back(Set(Sub(incomingKey, "state"), n.Status));
  if (o.Cancellation != n.Cancellation) out.push_back(Set(Sub(incomingKey, "cancellation"), n.Cancellation));
  if (o.SourceChannelPrefix != n.SourceChannelPrefix) {
    out.push_back(Set(Sub(incomingKey, "source-channel-prefix"), n.SourceChannelPrefix));
  }
  if (o.TargetChannelPrefix != n.TargetChannelPrefix) {
    out.push_back(Set(Sub(incomingKey, "target-channel-prefix"), n.TargetChannelPrefix));
  }
  if (o.TotalShardsCount != n.TotalShardsCount) {
    out.push_back(Set(Sub(incomingKey, "total-shards-count"), n.TotalShardsCount));
  }
  if (!o.RemoteMQConfig.Equals(n.RemoteMQConfig)) {
    out.push_back(Set(Sub(incomingKey, "remote-mq-config"), n.RemoteMQConfig));
  }
  DiffShards(incomingKey, changes, o.Shards, n.Shards, out);
  return out;
}

// Deletes come first, then the new targets in map order. From {T1, T2} to {T2, T3} the result is a
// delete of T1, the changed nodes of T2, and T3 set whole.
KeyChanges diffSynchronizationStatesOutgoing(const OutgoingsSynchronizationState& oldTargets,
                                             const OutgoingsSynchronizationState& newTargets,
                                             const ShardChanges& changes) {
  KeyChanges out;
  if (oldTargets) {
    for (const auto& [id, target] : *oldTargets) {
      if (!newTargets || !newTargets->contains(id)) out.push_back(quorvex::agency::NewKeyDelete(Sub(targetsKey, id)));
    }
  }
  // With no new map the loop above has already emitted a delete for each old target.
  if (!newTargets) return out;
  for (const auto& [id, target] : *newTargets) {
    const OutgoingSynchronizationState* before = nullptr;
    if (oldTargets) {
      if (auto it = oldTargets->find(id); it != oldTargets->end()) before = &it->second;
    }
    // A new target is written with its shards inside, so the change list is not consulted for it.
    if (before == nullptr) {
      out.push_back(Set(Sub(targetsKey, id), target));
      continue;
    }
    auto changed = diffSynchronizationStatesOutgoingTarget(changes, *before, target);
    out.insert(out.end(), changed.begin(), changed.end());
  }
  return out;
}

KeyChanges diffSynchronizationStatesOutgoingTarget(const ShardChanges& changes, const OutgoingSynchronizationState& o,
                                                   const OutgoingSynchronizationState& n) {
  KeyChanges out;
  // The path is built from the request's ID while the caller walks the map by key, so a target
  // must be stored under its own Request.ID. Otherwise its changes would land under another node
  // than the one a whole set or a delete uses.
  const Key path = Sub(targetsKey, n.Request.ID);
  if (!o.Request.Target.Equals(n.Request.Target)) out.push_back(Set(Sub(path, "target"), n.Request.Target));
  if (o.Request.Channels.Inventory != n.Request.Channels.Inventory) {
    out.push_back(Set(Sub(path, "channels"), n.Request.Channels));
  }
  const auto& oq = o.Request.MessageQueueConfig;
  const auto& nq = n.Request.MessageQueueConfig;
  // Unlike the source and target endpoints, queue endpoints are compared with their order, so a
  // mere reordering rewrites mq-config.
  if (oq.Authentication != nq.Authentication || !oq.Endpoints.EqualsOrder(nq.Endpoints)) {
    out.push_back(Set(Sub(path, "mq-config"), nq));
  }
  // The whole Expiration is compared, but the node holds just its time value.
  if (o.Expiration != n.Expiration) {
    out.push_back(Set(Sub(path, "client-token-expires-at"), n.Expiration.ClientTokenExpiresAt));
  }
  if (o.Status.value != n.Status.value) out.push_back(Set(Sub(path, "state"), n.Status));
  if (o.SourceServerMode.value != n.SourceServerMode.value) {
    out.push_back(Set(Sub(path, "source_server_mode"), n.SourceServerMode));
  }
  if (o.ActiveBarrier != n.ActiveBarrier) out.push_back(Set(Sub(path, "active_barrier"), n.ActiveBarrier));
  DiffShards(path, changes, o.Shards, n.Shards, out);
  return out;
}

// ---- The service's side ------------------------------------------------------

void synchronizationService::NotifyGetAgencyError() {
  PackageMetrics().synchronizationStorage->WithLabelValues({"save", "failure", "client"}).Inc();
}

// Returns the text that describes a failed write, or an empty string after a good one. The time in
// it runs from agencyTimeStart_, which writeState sets before the retry loop, so it includes
// earlier attempts and not just the last one.
std::string synchronizationService::NotifyWriteAgency(const Error& err) {
  if (err) {
    PackageMetrics().synchronizationStorage->WithLabelValues({"save", "failure", "writekey"}).Inc();
    return "Failed to save synchronization state after " + FormatDuration(clock().Now() - agencyTimeStart_);
  }
  PackageMetrics().synchronizationStorage->WithLabelValues({"save", "success", ""}).Inc();
  return "";
}

Result<void> synchronizationService::updateAgencySynchronizationState(const Context& ctx, const KeyChanges& changes) {
  return sorveldb::WriteTransaction(ctx, changes, *config_.agency, this, logging::With(ctx, syncLog_).Logger());
}

// The start time is taken once, outside the callback, because UpdateAgencyRetry may run the
// callback more than once for the same key changes.
Result<void> synchronizationService::writeState(const Context& ctx, const KeyChanges& changes) {
  agencyTimeStart_ = clock().Now();
  return sorveldb::UpdateAgencyRetry(ctx, changes, [this](const Context& c, const KeyChanges& k) {
    return updateAgencySynchronizationState(c, k);
  });
}

// Optimistic update. The step first runs on a clone with no lock held; if state_ has a newer
// version by commit time, it runs once more on a fresh clone. Example: A and B both clone version
// 5, B swaps in 6, A sees 6 instead of 5, repeats its step on a copy of 6 and swaps in 7. A step
// must therefore give a correct result when run twice and must not rely on effects of its first
// run.
Result<void> synchronizationService::updateState(const Context& ctx, bool incoming, const UpdateStateFunc& update,
                                                 serverModeSwitch* mode) {
  PackageMetrics().synchronizationUpdateState->Inc();
  SynchronizationState copy = CloneState();
  const int64_t startVersion = copy.version;
  // Both runs go through here so that BeginRun precedes the repeat as well, and mode can tell the
  // second run from the first.
  auto run = [&](SynchronizationState& state) {
    if (mode != nullptr) mode->BeginRun();
    return update(state);
  };
  auto changes = run(copy);
  if (!changes) {
    if (Is(changes.error(), notChangedError)) return Ok();
    return Failure(changes.error());
  }

  // Called between the first run and the lock, so an update that commits during this call is
  // noticed by the version check below.
  if (beforePersisting_) beforePersisting_();
  // Held to the end of the method. No other updateState or setIncomingTokenExpiration can replace
  // or change state_ between the version check and the swap, and the agency receives updates in
  // the order memory does.
  std::lock_guard persisting(persistenceMutex_);
  KeyChanges keys;
  bool moved = false;
  {
    std::shared_lock lock(mutex_);
    // An equal version means the copy was made from the very state it is diffed against. Without
    // the check, the swap would undo whatever another update put in since the clone.
    if (state_.version == startVersion) {
      keys = diffSynchronizationStates(*changes, incoming, state_, copy);
    } else {
      copy = state_.Clone();
      moved = true;
    }
  }
  // The repeat runs outside mutex_ but under persistenceMutex_, so the version cannot move again
  // and a third run is not needed. For the same reason the step must not call a method that takes
  // persistenceMutex_.
  if (moved) {
    changes = run(copy);
    if (!changes) {
      if (Is(changes.error(), notChangedError)) return Ok();
      return Failure(changes.error());
    }
    std::shared_lock lock(mutex_);
    keys = diffSynchronizationStates(*changes, incoming, state_, copy);
  }
  // Applied before the agency write: if it fails, nothing has been written or swapped yet and the
  // error can simply be returned.
  if (mode != nullptr) {
    if (auto applied = mode->Apply(ctx); !applied) return applied;
  }
  // No keys means the change touches memory-held fields alone; the agency is skipped, but the swap
  // below still takes place.
  if (!keys.empty()) {
    if (auto written = writeState(ctx, keys); !written) {
      if (mode != nullptr) {
        // The write failed, so state_ stays as it was and its mode is handed to Settle. The lambda
        // lets go of mutex_ before Settle is called.
        const auto held = [&] {
          std::shared_lock lock(mutex_);
          return serverModeSwitch::ModeOf(state_);
        }();
        mode->Settle(ctx, held);
      }
      return written;
    }
  }
  // Every swap moves the version, also one without an agency write.
  copy.version += 1;
  // Taken after the write, so readers do not see a change the agency refused. The move replaces
  // the whole state at once.
  std::unique_lock lock(mutex_);
  state_ = std::move(copy);
  return Ok();
}

// Changes memory alone. The version step makes an updateState that cloned earlier repeat its step;
// otherwise its swap would put the old expiry back. The locks are taken in the same order as in
// updateState, which rules out a deadlock between the two.
void synchronizationService::setIncomingTokenExpiration(const ClientTokenExpiration& expiry) {
  std::lock_guard persisting(persistenceMutex_);
  std::unique_lock lock(mutex_);
  state_.Incoming.expiresAt = expiry;
  state_.version += 1;
}

// Reads the stored tree and returns it without touching state_; installing it is up to the caller.
// A missing key counts as a successful load of an empty state, while other read errors end the
// load.
Result<SynchronizationState> synchronizationService::loadSynchronizationState(const Context& ctx) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  auto count = [](const char* result, const char* kind) {
    PackageMetrics().synchronizationStorage->WithLabelValues({"load", result, kind}).Inc();
  };
  auto agency = config_.agency->Agency(ctx);
  if (!agency) {
    sorveldb::AgencyTracker().Track(log, agency.error());
    count("failure", "client");
    return Failure(agency.error());
  }
  // Must come before the full read: the older structure keeps shards and targets as arrays, which
  // the current map fields cannot take.
  if (auto converted = convertSynchronizationStateFromV1ToV2(ctx, **agency); !converted) {
    log.Error().Err(converted.error()).Msg("Failed to convert synchronization state");
    return Failure(converted.error());
  }
  SynchronizationState state;
  auto read = (*agency)->ReadKey(ctx, synchronizationStateKey, quorvex::TargetOf(&state));
  if (!read && !quorvex::agency::IsKeyNotFound(read.error())) {
    sorveldb::AgencyTracker().Track(log, read.error());
    log.Error().Err(read.error()).Msg("Failed to read synchronization state");
    count("failure", "readkey");
    return Failure(read.error());
  }
  if (!read) {
    state = SynchronizationState{};
    count("success", "empty");
    log.Debug().Msg("Read empty synchronization state");
  } else {
    count("success", "non-empty");
    log.Debug().Msg("Read synchronization state");
  }
  // After a conversion the tree already carries the current version and this is skipped. For an
  // empty agency it writes the marker, so the next load finds the key and counts as "non-empty".
  if (state.StructureVersion != kSynchronizationStateStructureVersion) {
    if (auto marked = writeState(ctx, {Set(structureVersionKey, std::string(kSynchronizationStateStructureVersion))});
        !marked) {
      return Failure(marked.error());
    }
  }
  // The version counts swaps in memory, so a loaded state starts again from zero.
  state.version = 0;
  return state;
}

// Both halves of the conversion and the new structure version go in one
// transaction: written apart, a failure between them would leave "0.2" over
// a half that still holds the older arrays, which no later load could read.
Result<void> synchronizationService::convertSynchronizationStateFromV1ToV2(const Context& ctx,
                                                                          quorvex::agency::Agency& agency) {
  const log::Logger log = logging::With(ctx, syncLog_)
                              .Str("from", kSynchronizationStateStructureVersionV1)
                              .Str("to", kSynchronizationStateStructureVersion)
                              .Str("action", "Conversion synchronization state")
                              .Logger();
  // The version is read by its own key, since the rest of the tree may still be in a form the
  // state type cannot decode.
  std::string version;
  auto read = agency.ReadKey(ctx, structureVersionKey, quorvex::TargetOf(&version));
  if (!read && quorvex::agency::IsKeyNotFound(read.error())) {
    log.Info().Msg("structureVersion does not exist in the agency so no conversion needed");
    return Ok();
  }
  if (!read) return read;
  if (version != kSynchronizationStateStructureVersionV1) {
    log.Info().Msgf("structureVersion is '{}' so no conversion needed", version);
    return Ok();
  }
  log.Info().Msg("Start");
  // The two helpers append to this list and write nothing, so an error in the second one leaves
  // the agency as it was.
  KeyChanges changes;
  if (auto in = convertIncoming(ctx, agency, log, changes); !in) {
    log.Error().Err(in.error()).Msg("fail to convert incoming state");
    return in;
  }
  if (auto out = convertOutgoing(ctx, agency, log, changes); !out) {
    log.Error().Err(out.error()).Msg("fail to convert outgoing state");
    return out;
  }
  changes.push_back(Set(structureVersionKey, std::string(kSynchronizationStateStructureVersion)));
  if (auto written = writeState(ctx, changes); !written) return written;
  log.Info().Msg("End");
  return Ok();
}

// Reads the array and replaces the whole node with a map keyed by shard. An empty array becomes an
// empty map; a missing node adds no change and stays missing.
Result<void> synchronizationService::convertIncoming(const Context& ctx, quorvex::agency::Agency& agency,
                                                     const log::Logger& log, KeyChanges& changes) {
  std::vector<ShardSynchronizationState> shards;
  auto read = agency.ReadKey(ctx, Sub(incomingKey, "shards"), quorvex::TargetOf(&shards));
  if (!read && quorvex::agency::IsKeyNotFound(read.error())) {
    log.Info().Msg("Incoming shards does not exist so no conversion needed ");
    return Ok();
  }
  if (!read) return read;
  log.Info().Int("count", static_cast<int64_t>(shards.size())).Msg("Start converting incoming shards");
  changes.push_back(Set(Sub(incomingKey, "shards"), ShardMapOf(shards)));
  return Ok();
}

// Rebuilds the array of targets as a map keyed by target ID and sets the node whole, also when the
// array was empty. A missing node adds no change.
Result<void> synchronizationService::convertOutgoing(const Context& ctx, quorvex::agency::Agency& agency,
                                                     const log::Logger& log, KeyChanges& changes) {
  std::vector<DeprecatedOutgoingTargets> records;
  auto read = agency.ReadKey(ctx, targetsKey, quorvex::TargetOf(&records));
  if (!read && quorvex::agency::IsKeyNotFound(read.error())) {
    log.Info().Msg("Outgoing targets does not exist so no conversion needed");
    return Ok();
  }
  if (!read) return read;
  log.Info().Int("countTargets", static_cast<int64_t>(records.size())).Msg("Start converting outgoing targets");
  std::map<std::string, OutgoingSynchronizationState> targets;
  for (const auto& record : records) {
    log.Info()
        .Str("targetID", record.Request.ID)
        .Int("countShards", static_cast<int64_t>(record.Shards.size()))
        .Msg("Start converting outgoing targets' shards");
    // Fields not copied here keep the defaults of a fresh OutgoingSynchronizationState.
    OutgoingSynchronizationState target;
    target.Request = record.Request;
    target.Expiration = record.Expiration;
    target.Status = record.Status;
    target.ActiveBarrier = record.ActiveBarrier;
    target.Shards = ShardMapOf(record.Shards);
    // If two records carry the same ID, the later one wins.
    targets.insert_or_assign(record.Request.ID, std::move(target));
  }
  changes.push_back(Set(targetsKey, targets));
  return Ok();
}

}  // namespace vivodareze::services::syncmaster
