/*
 * Builds the four kinds of task worker from one set of inputs and hands the constructors out as a
 * factory. Each function passes on the inputs its worker takes and returns the worker as a
 * tasks::TaskWorker. The inventory constructors can fail and pass the error on; the shard ones
 * report none.
 */
#include "pkg/cmd/task_runners.h"

#include "tasks/inventory/cluster_adapter.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/shard/receive_shard_task.h"
#include "tasks/shard/send_shard_task.h"

namespace vivodareze::cmd {

namespace {

using services::syncworker::TaskRunnerConstructor;
using services::syncworker::TaskRunnerInputs;

Result<std::shared_ptr<tasks::TaskWorker>> NewSendInventory(const TaskRunnerInputs& in) {
  tasks::inventory::SendInventoryOptions o;
  o.task = in.TaskData;
  // Inventory workers reach the cluster through an adapter, while shard workers get in.Cluster
  // itself.
  o.cluster = std::make_shared<tasks::inventory::ClusterAdapter>(in.Cluster);
  o.masterClient = in.MasterClient;
  o.dataPublisher = in.Publisher;
  // A raw pointer shares no ownership, so the controller must live as long as the worker uses it.
  o.controller = in.TaskController.get();
  o.log = in.Log;
  auto w = tasks::inventory::NewSendInventoryWorker(std::move(o));
  if (!w) return Failure(w.error());
  return std::shared_ptr<tasks::TaskWorker>(*w);
}

Result<std::shared_ptr<tasks::TaskWorker>> NewReceiveInventory(const TaskRunnerInputs& in) {
  tasks::inventory::ReceiveInventoryOptions o;
  o.task = in.TaskData;
  o.cluster = std::make_shared<tasks::inventory::ClusterAdapter>(in.Cluster);
  o.masterClient = in.MasterClient;
  // The replication limits go to the receiving side only.
  o.minReplicationFactor = in.MinReplicationFactor;
  o.maxReplicationFactor = in.MaxReplicationFactor;
  o.log = in.Log;
  o.statusAPI = in.Status;
  o.remoteMQ = in.RemoteMQ;
  auto w = tasks::inventory::NewReceiveInventoryWorker(std::move(o));
  if (!w) return Failure(w.error());
  return std::shared_ptr<tasks::TaskWorker>(*w);
}

// Shared by both shard constructors, so a setting added here reaches the sender and the receiver.
// The designated initializers must keep the order in which the struct declares its fields.
tasks::shard::ShardTaskConfig ShardConfig(const TaskRunnerInputs& in) {
  return tasks::shard::ShardTaskConfig{.TaskID = in.TaskID,
                                       .TaskData = in.TaskData,
                                       .TaskController = in.TaskController,
                                       .Log = in.Log,
                                       .ServerID = in.ServerID,
                                       .ExcludeRootUserSync = in.ExcludeRootUserSync};
}

Result<std::shared_ptr<tasks::TaskWorker>> NewSendShard(const TaskRunnerInputs& in) {
  return std::shared_ptr<tasks::TaskWorker>(
      tasks::shard::NewSendShardWorker(in.Cluster, in.RemoteMQ, in.Status, in.Publisher, ShardConfig(in)));
}

Result<std::shared_ptr<tasks::TaskWorker>> NewReceiveShard(const TaskRunnerInputs& in) {
  return std::shared_ptr<tasks::TaskWorker>(
      tasks::shard::NewReceiveShardWorker(in.Cluster, in.RemoteMQ, in.Status, in.Publisher, ShardConfig(in)));
}

}  // namespace

// The four functions have the same signature, so the compiler would not notice two swapped
// entries.
services::syncworker::TaskRunnerFactory NewTaskRunnerFactory() {
  return services::syncworker::TaskRunnerFactory{
      .NewSendInventoryWorker = NewSendInventory,
      .NewReceiveInventoryWorker = NewReceiveInventory,
      .NewSendShardWorker = NewSendShard,
      .NewReceiveShardWorker = NewReceiveShard,
  };
}

}  // namespace vivodareze::cmd
