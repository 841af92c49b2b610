/*
 * Expands the JSON binding macro for the synchronization state and the records nested in it,
 * inside their own namespace, so json::Marshal and json::Unmarshal can handle them.
 */
#include "platform/json/binding.h"
#include "services/syncmaster/sync_state.h"

namespace vivodareze::services::syncmaster {

VZ_JSON_DEFINE(ClientTokenExpiration)
VZ_JSON_DEFINE(RemoteMessageQueueConfig)
VZ_JSON_DEFINE(ShardSynchronizationState)
VZ_JSON_DEFINE(SynchronizationStateCancellation)
VZ_JSON_DEFINE(IncomingSynchronizationState)
VZ_JSON_DEFINE(OutgoingSynchronizationState)
VZ_JSON_DEFINE(SynchronizationState)
VZ_JSON_DEFINE(DeprecatedOutgoingTargets)

}  // namespace vivodareze::services::syncmaster
