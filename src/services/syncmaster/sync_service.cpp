/*
 * Starts and ends a leadership term of the service and answers questions about its synchronization
 * state. Initialize replaces the update loops first and then loads the state, so it has to succeed
 * before the lookups say anything about the new term. The lookups read state_ under a shared lock
 * on mutex_ and hand back copies or plain values. The one status change made here goes through
 * updateState instead, which checks and writes as one step. The passes wired in the constructor
 * are what the update loops later run, and they point back into this object.
 */
#include "services/syncmaster/sync_service.h"

#include <fmt/format.h>


#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "platform/runtime/cpus.h"
#include "pkg/trigger/wait.h"

namespace vivodareze::services::syncmaster {
namespace {

// How long a new leader keeps trying to load the state.
constexpr Duration kLoadTimeout = seconds(60);

// Scales with the machine: 8 usable CPUs give 32 tokens for the worker pool of one loop group.
int RunTokens() {
  return 4 * static_cast<int>(UsableCPUs());
}

}  // namespace

synchronizationService::synchronizationService() {
  setOwnLoopPasses();
  // The metrics update returns nothing, so this pass reports success each time and its loop sees
  // no failure from it. The passes set here capture this, which is why the destructor has to join
  // the loops before the members go away.
  passes_.incomingMetrics = [this](const Context&) -> Result<void> {
    updateIncomingSynchronizationMetrics();
    return Ok();
  };
  passes_.incomingSourceMQToken = [this](const Context& ctx) { return updateIncomingSynchronizationDirectMQToken(ctx); };
  passes_.incomingSourceMasterEndpoints = [this](const Context& ctx) {
    return updateIncomingSynchronizationMasterEndpoint(ctx);
  };
  passes_.incomingTLSExpiration = [this](const Context& ctx) -> Result<void> {
    updateIncomingSynchronizationTLSExpiration(ctx);
    return Ok();
  };
  passes_.outgoingMQToken = [this](const Context& ctx, const OutgoingSynchronizationState& target) {
    return updateOutgoingSynchronizationDirectMQToken(ctx, target);
  };
}

synchronizationService::~synchronizationService() {
  // The loops use the state, the passes and the trigger group: end them first.
  std::unique_ptr<loops::UpdateLoopGroup> group;
  {
    std::lock_guard lock(loopsMutex_);
    // Only the pointer moves under the lock. Joining happens after it is released, since a pass
    // waiting for loopsMutex_ could otherwise never finish and the join would hang.
    group = std::move(updateLoops_);
  }
  group.reset();
}

void synchronizationService::replaceUpdateLoops() {
  auto group = loops::NewUpdateLoopGroup(loops::NewWorkerPool(RunTokens()));
  {
    std::lock_guard lock(loopsMutex_);
    // After the swap the local pointer holds the earlier group, or null on the first call, where
    // the reset below does nothing.
    std::swap(updateLoops_, group);
  }
  // Cancels and joins the replaced group's loops, outside the lock that
  // their passes take.
  group.reset();
}

Result<void> synchronizationService::Initialize(const Context& ctx, logging::Service& logs,
                                                const synchronizationServiceConfig& config) {
  config_ = config;
  // Kept by address, so the context's clock must outlive the service's use of it.
  clock_ = &ctx.clock();
  syncLog_ = logs.MustGetLogger("master.sync");
  // The earlier term's loops ran under its ended context; joined here.
  replaceUpdateLoops();
  syncLog_.Info().Msg("Loading synchronization state...");
  SynchronizationState loaded;
  auto r = retry::Retry(
      [&]() -> Result<void> {
        auto state = loadSynchronizationState(ctx);
        if (!state) return Failure(state.error());
        // Reached only by a successful attempt, so a failed one leaves nothing half-filled behind.
        loaded = std::move(*state);
        return Ok();
      },
      kLoadTimeout, clock());
  // A load that keeps failing returns before state_ is touched: readers go on seeing the previous
  // contents, although the loop group has already been replaced.
  if (!r) return r;
  // Taken only for the move, so the load and its retries do not block readers.
  std::unique_lock lock(mutex_);
  state_ = std::move(loaded);
  return Ok();
}

void synchronizationService::SetDBServer(cluster::DBServerController* dbservers) { DBServer_.store(dbservers); }

SynchronizationState synchronizationService::CloneState() {
  std::shared_lock lock(mutex_);
  return state_.Clone();
}

bool synchronizationService::IsTopicInUse(const std::string& topic) {
  std::shared_lock lock(mutex_);
  return state_.IsTopicInUse(topic);
}

client::SyncInfo synchronizationService::Status(const client::GetSyncStatusDetails& details) {
  const bool full = details.value != "short";
  // One lock for the whole answer, so that counts, statuses and shard lists all describe the same
  // moment.
  std::shared_lock lock(mutex_);
  const auto& in = state_.Incoming;
  client::SyncInfo info;
  info.Source = in.Request.Source;
  info.Status = in.Status.Normalize();
  // Counted in the short form too: with 3 incoming shards, "short" answers a count of 3 and an
  // empty list.
  info.ShardsCount = static_cast<int64_t>(ShardCount(in.Shards));
  info.TotalShardsCount = in.TotalShardsCount;
  info.CancellationAborted = in.Cancellation.Aborted;
  if (full && in.Shards) {
    for (const auto& [key, shard] : *in.Shards) info.Shards.push_back(shard.ClientStatus());
  }
  if (state_.Outgoing.Targets) {
    for (const auto& [id, target] : *state_.Outgoing.Targets) {
      client::OutgoingSyncInfo out;
      out.ID = id;
      out.Endpoint = target.Request.Target;
      out.Status = target.Status;
      out.ShardsCount = static_cast<int64_t>(ShardCount(target.Shards));
      out.ActiveBarrier = target.ActiveBarrier;
      if (full && target.Shards) {
        for (const auto& [key, shard] : *target.Shards) out.Shards.push_back(shard.ClientStatus());
      }
      info.Outgoing.push_back(std::move(out));
    }
  }
  return info;
}

Result<void> synchronizationService::Health(const Context&) {
  std::shared_lock lock(mutex_);
  const auto& status = state_.Incoming.Status;
  // An inactive incoming side is no failure by itself; the targets are still checked below.
  if (!status.IsInactiveOrEmpty() && status.value != "running") {
    return Failure(client::NewStatusError(412, fmt::format("Incoming status: {}", status.value)));
  }
  if (state_.Outgoing.Targets) {
    for (const auto& [id, target] : *state_.Outgoing.Targets) {
      // Targets get no such exception: one still in "initializing" fails the check, and the first
      // such target met is the one named.
      if (target.Status.value != "running") {
        return Failure(client::NewStatusError(412, fmt::format("Outgoing status for {}: {}", id, target.Status.value)));
      }
    }
  }
  return Ok();
}

std::optional<OutgoingSynchronizationState> synchronizationService::cloneOutgoingTarget(const std::string& targetID) {
  std::shared_lock lock(mutex_);
  if (const auto* target = state_.FindTarget(targetID)) return *target;
  return std::nullopt;
}

std::optional<ShardSynchronizationState> synchronizationService::getIncomingShardState(const ShardKey& key) {
  std::shared_lock lock(mutex_);
  const auto& in = state_.Incoming;
  // Callers get the same empty answer for an inactive side, a missing shard map and an unknown
  // key.
  if (!in.Status.IsActive() || !in.Shards) return std::nullopt;
  auto it = in.Shards->find(key);
  if (it == in.Shards->end()) return std::nullopt;
  return it->second;
}

std::optional<ShardSynchronizationState> synchronizationService::getOutgoingShardState(const std::string& targetID,
                                                                                      const ShardKey& key) {
  std::shared_lock lock(mutex_);
  const auto* target = state_.FindTarget(targetID);
  if (target == nullptr || !target->Status.IsActive() || !target->Shards) return std::nullopt;
  auto it = target->Shards->find(key);
  if (it == target->Shards->end()) return std::nullopt;
  return it->second;
}

std::optional<ShardSynchronizationState> synchronizationService::GetShardStateByChannel(const std::string& channel,
                                                                                       const std::string& database,
                                                                                       const std::string& collection,
                                                                                       uint64_t shardIndex) {
  const ShardKey key = MakeShardKey(database, collection, static_cast<int64_t>(shardIndex));
  if (auto incoming = getIncomingShardState(key)) {
    if (incoming->Channels.Control == channel) return incoming;
    // A known incoming shard settles the lookup: with another control channel the answer is empty,
    // and the targets are not searched.
    return std::nullopt;
  }
  std::vector<std::string> targets;
  {
    std::shared_lock lock(mutex_);
    // The ids are copied and the lock released because getOutgoingShardState locks mutex_ itself,
    // and a shared_mutex must not be locked twice by one thread. A target removed in between is
    // simply not found.
    targets = state_.TargetIDs();
  }
  for (const auto& id : targets) {
    if (auto shard = getOutgoingShardState(id, key); shard && shard->Channels.Data == channel) return shard;
  }
  return std::nullopt;
}

std::optional<std::string> synchronizationService::GetShardStateByChannel(const std::string& database,
                                                                         const std::string& collection,
                                                                         uint64_t shardIndex,
                                                                         const std::string& channel) {
  auto shard = GetShardStateByChannel(channel, database, collection, shardIndex);
  if (!shard) return std::nullopt;
  return shard->Status.value;
}

Result<void> synchronizationService::changeIncomingStatus(const Context& ctx, const client::SyncStatus& oldStatus,
                                                          const client::SyncStatus& newStatus,
                                                          const std::string& reason) {
  auto updated = updateState(ctx, true, [&](SynchronizationState& state) -> Result<ShardChanges> {
    // Compared inside the step because updateState may redo it on a newer copy. Moving
    // "initial-sync" to "running" when that copy already reads "inactive" fails and changes
    // nothing.
    if (state.Incoming.Status.value != oldStatus.value) {
      return Failure(client::NewStatusError(412, fmt::format("expected status \"{}\" but got \"{}\"", oldStatus.value,
                                                             state.Incoming.Status.value)));
    }
    state.Incoming.Status = newStatus;
    // Empty because only the status changed and no shard was touched.
    return ShardChanges{};
  });
  if (!updated) {
    return Failure(Wrap(updated.error(), fmt::format("changing status from \"{}\" to \"{}\" failed", oldStatus.value,
                                                     newStatus.value)));
  }
  // Equal old and new values still pass through the check and updateState, but are not logged as a
  // change.
  if (oldStatus.value != newStatus.value) {
    syncLog_.Info()
        .Str("old-status", oldStatus.value)
        .Str("new-status", newStatus.value)
        .Str("reason", reason)
        .Msg("incoming synchronization status has changed");
  }
  return Ok();
}

Result<std::shared_ptr<client::API>> synchronizationService::createIncomingMasterClient() {
  // Held while the client is built, since that reads the incoming state in place rather than from
  // a copy.
  std::shared_lock lock(mutex_);
  if (config_.clientCache == nullptr) return Failure(New("CreateMasterClient failed: no client cache"));
  auto c = state_.Incoming.CreateMasterClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
  if (!c) return Failure(Wrap(c.error(), "CreateMasterClient failed"));
  return c;
}

}  // namespace vivodareze::services::syncmaster
