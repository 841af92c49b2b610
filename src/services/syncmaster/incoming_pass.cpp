#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {

Result<void> synchronizationService::updateIncomingSynchronizationTasks(const Context&) { return Ok(); }
Result<Duration> synchronizationService::updateIncomingSynchronizationShardTasks(const Context&, int,
                                                                                const ShardSynchronizationState&) {
  return Duration(0);
}

}  // namespace vivodareze::services::syncmaster
