// What the inventory tasks use of the worker's own cluster; the cluster
// service implements it (ClusterAdapter), tests hand in a small fake.
#pragma once

#include <memory>
#include <string>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"

namespace vivodareze::tasks::inventory {

class LocalCluster {
 public:
  virtual ~LocalCluster() = default;
  // The database client over the cluster's coordinators.
  virtual std::shared_ptr<sorveldb::Client> Client() = 0;
  // The inventory of one database, read the way the cluster's mode asks.
  virtual Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) = 0;
  // The number of DB servers, at least 1.
  virtual Result<int> MaxReplicationFactor(const Context& ctx) = 0;
  // Fires when the cluster's plan version changes; take a fresh one before
  // every wait.
  virtual Event PlanVersionChange() = 0;
};

}  // namespace vivodareze::tasks::inventory
