// The sync worker as the REST server's worker interface.
#pragma once

#include <memory>

#include "services/server/api.h"
#include "services/syncworker/sync_worker.h"

namespace vivodareze::cmd {

// Each operation of the interface calls the worker's own operation.
std::shared_ptr<services::server::WorkerAPI> NewWorkerAPI(std::shared_ptr<services::syncworker::SyncWorker> worker);

}  // namespace vivodareze::cmd
