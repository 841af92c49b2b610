// A LocalCluster over an emulated cluster for the inventory tasks' tests.
// Its client records the index definitions it is asked to ensure.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster-emulator/cluster.h"
#include "tasks/inventory/local_cluster.h"

namespace vivodareze::tasks::inventory::testing {

class EmulatorCluster final : public LocalCluster {
 public:
  // Starts an emulated cluster with this many DB servers, whose server
  // options give this minimum replication factor.
  static Result<std::shared_ptr<EmulatorCluster>> Start(int dbservers = 3, int min_replication_factor = 1);

  std::shared_ptr<sorveldb::Client> Client() override { return client_; }
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) override;
  Result<int> MaxReplicationFactor(const Context& ctx) override;
  Event PlanVersionChange() override;
  // Fires the current plan-version signal and arms a new one.
  void FirePlanVersionChange();

  emulator::Cluster& emulator() { return *emulator_; }
  // The index definitions given to EnsureIndex, as JSON, in call order.
  std::vector<std::string> EnsuredIndexes() const;

  class RecordingClient;

 private:
  std::unique_ptr<emulator::Cluster> emulator_;
  std::shared_ptr<RecordingClient> recorder_;
  std::shared_ptr<sorveldb::Client> client_;
  int dbservers_ = 0;
  std::mutex plan_mu_;
  Event plan_changed_;
};

}  // namespace vivodareze::tasks::inventory::testing
