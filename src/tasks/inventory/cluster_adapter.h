// The worker's cluster service as the inventory tasks see it.
#pragma once

#include <memory>
#include <string>

#include "services/cluster/cluster.h"
#include "tasks/inventory/local_cluster.h"

namespace vivodareze::tasks::inventory {

class ClusterAdapter final : public LocalCluster {
 public:
  explicit ClusterAdapter(std::shared_ptr<services::cluster::Cluster> cluster) : cluster_(std::move(cluster)) {}

  std::shared_ptr<sorveldb::Client> Client() override;
  // Read the way the cluster's detected mode asks.
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) override;
  Result<int> MaxReplicationFactor(const Context& ctx) override;
  Event PlanVersionChange() override;

 private:
  std::shared_ptr<services::cluster::Cluster> cluster_;
};

}  // namespace vivodareze::tasks::inventory
