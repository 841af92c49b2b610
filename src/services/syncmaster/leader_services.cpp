#include "services/syncmaster/leader_services.h"

#include "client/status_error.h"
#include "services/syncmaster/direct_mq_service.h"
#include "services/syncmaster/mq_service.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/task_service.h"
#include "services/syncmaster/worker_service.h"

namespace vivodareze::services::syncmaster {
namespace {


// Makes its master client as the proxy does, so that a master whose CA
// cannot be read fails at start.
class IdleDirectMQProxyService final : public DirectMQProxyServiceAPI {
 public:
  Result<void> Initialize(logging::Service&, client::ClientCache&, directMQProxyMasterAPI& master) override {
    auto c = master.CreateMasterClient();
    if (!c) return Failure(c.error());
    return Ok();
  }
  void RunSynchronizeMasterEndpoints(const Context&) override {}
  void RunMaintainWorkerCache(const Context&) override {}
};

}  // namespace

LeaderServices NewLeaderServices() {
  return LeaderServices{
      .mq = std::make_shared<mqService>(),
      .workers = std::make_shared<workerService>(),
      .tasks = std::make_shared<taskService>(),
      .synchronization = std::make_shared<synchronizationService>(),
      .directMQ = std::make_shared<directMQService>(),
      .directMQProxy = std::make_shared<IdleDirectMQProxyService>(),
  };
}

}  // namespace vivodareze::services::syncmaster
