/*
 * Forwards the calls of the LocalCluster interface to the shared cluster service and passes
 * results and errors back unchanged. It keeps no copy of any answer, and the cluster given must
 * not be null.
 */
#include "tasks/inventory/cluster_adapter.h"

namespace vivodareze::tasks::inventory {

std::shared_ptr<sorveldb::Client> ClusterAdapter::Client() { return cluster_->Client(); }

Result<sorveldb::DatabaseInventory> ClusterAdapter::GetDatabaseInventory(const Context& ctx,
                                                                        const std::string& database) {
  return cluster_->GetDatabaseInventory(ctx, database);
}

Result<int> ClusterAdapter::MaxReplicationFactor(const Context& ctx) { return cluster_->MaxReplicationFactor(ctx); }

Event ClusterAdapter::PlanVersionChange() { return cluster_->PlanVersionChange(); }

}  // namespace vivodareze::tasks::inventory
