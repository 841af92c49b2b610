// Reading database inventories from a cluster.
#pragma once

#include <functional>
#include <string>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/context.h"

namespace vivodareze::sorveldb {

// "full" (coordinators of a cluster), "resilient-single", "unknown".
using ClusterMode = std::string;
inline const ClusterMode kClusterModeFull = "full";
inline const ClusterMode kClusterModeResilientSingle = "resilient-single";
inline const ClusterMode kClusterModeUnknown = "unknown";

Result<ClusterMode> GetClusterMode(const Context& ctx, sorveldb::Client& client);

Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, sorveldb::Client& client,
                                               const ClusterMode& mode, const std::string& database);

// Calls the visitor with the name and inventory of every database; inventories
// are read at most 5 at a time, the visitor is called by one at a time. The
// error of the first read that failed, after all have run.
using InventoryVisitor = std::function<void(const std::string& database, const DatabaseInventory& inventory)>;
Result<void> IterateDatabasesInventories(const Context& ctx, sorveldb::Client& client, const ClusterMode& mode,
                                         const InventoryVisitor& visitor);

}  // namespace vivodareze::sorveldb
