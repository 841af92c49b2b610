/*
 * Joins the shard task to a receive state machine and puts together the parts both need. The task
 * class holds no logic of its own: the calls it gets for running, status, shard changes and
 * messages go straight to the machine's controller. NewReceiveShardWorker turns the worker's
 * services into dependencies and calls NewReceiveShardTask, which builds the machine first and
 * then the task around it.
 */
#include "tasks/shard/receive_shard_task.h"

#include "pkg/sorveldb/status_tracker.h"
#include "services/cluster/cluster.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/restorer.h"

namespace vivodareze::tasks::shard {

// deps is copied to the base, not moved, because the same argument list reads deps.clock and the
// order of evaluation is not fixed. The clock must be set, since the root context is built on it.
receiveShard::receiveShard(const ShardTaskConfig& config, ShardTaskDeps deps, std::shared_ptr<Controller> machine)
    : shardTask(config, deps, /*sender=*/false,
                config.ExcludeRootUserSync ? WithRootUserExcluded(Context::Background(*deps.clock), true)
                                           : Context::Background(*deps.clock)),
      stateMachine_(std::move(machine)) {}

void receiveShard::runMachine(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) {
  stateMachine_->Run(ctx, std::move(cancel), std::move(notify));
}

client::SynchronizationStatus receiveShard::machineStatus() { return stateMachine_->Status(); }

Result<void> receiveShard::onShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                          const std::string& server_id, services::cluster::DBServerClientPtr client) {
  return stateMachine_->OnShardChanged(ctx, shard_index, shard_id, server_id, std::move(client));
}

void receiveShard::ChangeState(int64_t state, const std::vector<std::string>& reasons) {
  stateMachine_->ChangeState(state, reasons);
}

// Called from the receive loop, which commits the message after this returns.
void receiveShard::ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) {
  stateMachine_->ProcessMessage(ctx, msg);
}

std::shared_ptr<receiveShard> NewReceiveShardTask(const ShardTaskConfig& config, ShardTaskDeps deps,
                                                  std::shared_ptr<services::cluster::Cluster> cluster,
                                                  std::shared_ptr<sorveldb::Client> client,
                                                  std::shared_ptr<MessagePublisher> control_publisher) {
  receiveStateMachineDeps machine;
  machine.log = ShardTaskLogger(config);
  machine.cluster = std::move(cluster);
  machine.client = std::move(client);
  machine.controlPublisher = std::move(control_publisher);
  machine.controlChannel = config.TaskData.Channels.Control;
  machine.controller = config.TaskController;
  // The same clock as the task's root context, so pauses and time stamps agree. It is copied here
  // because deps is moved away at the end.
  machine.clock = deps.clock;
  // The coordinator tracker is the process's own, shared by every task.
  machine.coordinatorStatus =
      std::shared_ptr<sorveldb::StatusTracker>(&sorveldb::CoordinatorTracker(), [](sorveldb::StatusTracker*) {});
  // Made anew for this task, unlike the coordinator tracker above.
  machine.dbserverStatus = sorveldb::NewDBServerTracker();
  auto sm = NewReceiveStateMachine(
      {config.ServerID, config.TaskData.Database, config.TaskData.Collection, config.TaskID}, std::move(machine));
  return std::make_shared<receiveShard>(config, std::move(deps), std::move(sm));
}

std::shared_ptr<receiveShard> NewReceiveShardWorker(std::shared_ptr<services::cluster::Cluster> cluster,
                                                    std::shared_ptr<services::mqueue::MessageQueue> remote_mq,
                                                    std::shared_ptr<client::StatusAPI> status_api,
                                                    std::shared_ptr<services::mqueue::util::Publisher> publisher,
                                                    const ShardTaskConfig& config) {
  ShardTaskDeps deps;
  deps.statusAPI = std::move(status_api);
  // This pointer shares ownership of the cluster while pointing at its registerer, so the
  // registerer cannot outlive its owner. The cluster must therefore not be null here, although
  // NewReceiveShardTask accepts that.
  deps.inventoryRegisterer = std::shared_ptr<services::cluster::InventoryMonitorRegisterer>(
      cluster, &cluster->GetInventoryMonitorRegisterer());
  deps.remoteMQ = std::move(remote_mq);
  // Fetched in a statement of its own, because the call below moves the cluster away.
  auto client = cluster->Client();
  return NewReceiveShardTask(config, std::move(deps), std::move(cluster), std::move(client),
                             NewQueuePublisher(std::move(publisher)));
}

}  // namespace vivodareze::tasks::shard
