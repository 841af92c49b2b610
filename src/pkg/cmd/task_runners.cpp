#include "pkg/cmd/task_runners.h"

#include "tasks/inventory/cluster_adapter.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/send_inventory.h"

namespace vivodareze::cmd {

namespace {

using services::syncworker::TaskRunnerConstructor;
using services::syncworker::TaskRunnerInputs;

Result<std::shared_ptr<tasks::TaskWorker>> NewSendInventory(const TaskRunnerInputs& in) {
  tasks::inventory::SendInventoryOptions o;
  o.task = in.TaskData;
  o.cluster = std::make_shared<tasks::inventory::ClusterAdapter>(in.Cluster);
  o.masterClient = in.MasterClient;
  o.dataPublisher = in.Publisher;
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
  o.minReplicationFactor = in.MinReplicationFactor;
  o.maxReplicationFactor = in.MaxReplicationFactor;
  o.log = in.Log;
  o.statusAPI = in.Status;
  o.remoteMQ = in.RemoteMQ;
  auto w = tasks::inventory::NewReceiveInventoryWorker(std::move(o));
  if (!w) return Failure(w.error());
  return std::shared_ptr<tasks::TaskWorker>(*w);
}

TaskRunnerConstructor Unavailable(log::Logger log, const char* type) {
  return [log, type](const TaskRunnerInputs& in) -> Result<std::shared_ptr<tasks::TaskWorker>> {
    log.Error().Str("task", in.TaskID).Msgf("Refusing task: this build has no {} runner", type);
    return Failure(Errorf("this build has no {} runner", type));
  };
}

}  // namespace

services::syncworker::TaskRunnerFactory NewTaskRunnerFactory(const log::Logger& log) {
  return services::syncworker::TaskRunnerFactory{
      .NewSendInventoryWorker = NewSendInventory,
      .NewReceiveInventoryWorker = NewReceiveInventory,
      .NewSendShardWorker = Unavailable(log, "send-shard"),
      .NewReceiveShardWorker = Unavailable(log, "receive-shard"),
  };
}

}  // namespace vivodareze::cmd
