// How the synchronization state is mirrored in the agency: the stored tree
// below "synchronizationState" is the state's JSON form, read whole and
// written node by node. A change is computed as the difference between the
// held state and the changed copy: field by field for the incoming part and
// for each target, whole for a new target, shard by shard for the shards an
// update names in its change list. What is never written on its own:
// "incoming", "outgoing", a target's "id", the incoming "force" flag, and a
// change of the incoming client token alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/sorveldb/agency_write.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/sync_state.h"

namespace vivodareze::services::syncmaster {

// One shard an update touched, by key; the list says nothing about which
// target the key belongs to.
struct ShardChange {
  ShardKey Index;
};
using ShardChanges = std::vector<ShardChange>;

// An update answers it (bare or wrapped) when there is nothing to do.
extern const Error notChangedError;  // "not changed"

// An update step: changes the private copy it is given (only the cluster ID
// and the side it was called for), lists every shard key it added, changed or
// removed, and may be run a second time on a fresh copy.
using UpdateStateFunc = std::function<Result<ShardChanges>(SynchronizationState& state)>;

// The key changes that turn the stored old state into new, for the side the
// incoming flag names: "cluster-id" first, then that side's nodes.
sorveldb::KeyChanges diffSynchronizationStates(const ShardChanges& changes, bool incoming,
                                               const SynchronizationState& oldState,
                                               const SynchronizationState& newState);
sorveldb::KeyChanges diffSynchronizationStatesIncoming(const ShardChanges& changes,
                                                       const IncomingSynchronizationState& oldIncoming,
                                                       const IncomingSynchronizationState& newIncoming);
sorveldb::KeyChanges diffSynchronizationStatesOutgoing(const OutgoingsSynchronizationState& oldTargets,
                                                       const OutgoingsSynchronizationState& newTargets,
                                                       const ShardChanges& changes);
sorveldb::KeyChanges diffSynchronizationStatesOutgoingTarget(const ShardChanges& changes,
                                                             const OutgoingSynchronizationState& oldTarget,
                                                             const OutgoingSynchronizationState& newTarget);

}  // namespace vivodareze::services::syncmaster
