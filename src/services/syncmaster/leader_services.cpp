/*
 * Binds the abstract service interfaces to their concrete classes, so that users of LeaderServices
 * need not include the implementation headers.
 */
#include "services/syncmaster/leader_services.h"

#include "client/status_error.h"
#include "services/syncmaster/direct_mq_proxy.h"
#include "services/syncmaster/direct_mq_service.h"
#include "services/syncmaster/mq_service.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/task_service.h"
#include "services/syncmaster/worker_service.h"

namespace vivodareze::services::syncmaster {
namespace {


}  // namespace

// Each call makes new, still unconnected services; they receive their collaborators only through
// Initialize.
LeaderServices NewLeaderServices() {
  // Designated initializers must keep the order in which LeaderServices declares its fields, so
  // reorder both together.
  return LeaderServices{
      .mq = std::make_shared<mqService>(),
      .workers = std::make_shared<workerService>(),
      .tasks = std::make_shared<taskService>(),
      .synchronization = std::make_shared<synchronizationService>(),
      .directMQ = std::make_shared<directMQService>(),
      .directMQProxy = std::make_shared<directMQProxyService>(),
  };
}

}  // namespace vivodareze::services::syncmaster
