// The sync master as the REST server's master interface.
#pragma once

#include <memory>

#include "services/server/api.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::cmd {

// Each operation of the interface calls the master's own operation.
std::shared_ptr<services::server::MasterAPI> NewMasterAPI(std::shared_ptr<services::syncmaster::SyncMaster> master);

}  // namespace vivodareze::cmd
