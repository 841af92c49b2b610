/*
 * Joins the generic shard task to the state machine that sends a shard's data. sendShard holds
 * just that machine and a publish trigger: the hooks of its base class go on to the machine, with
 * shard and collection notices translated on the way. NewSendShardTask builds the machine over a
 * publisher and cluster handed to it, while NewSendShardWorker wraps the real services first and
 * then calls it. The publisher and the task share one trigger, which is how a publish by the
 * machine becomes visible to the task.
 */
#include "tasks/shard/send_shard_task.h"

#include "pkg/sorveldb/status_tracker.h"
#include "services/cluster/cluster.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/shard/shard_leader.h"

namespace vivodareze::tasks::shard {

sendShard::sendShard(const ShardTaskConfig& config, ShardTaskDeps deps,
                     std::shared_ptr<StateMachineShardController> machine, std::shared_ptr<trigger::Trigger> published)
    : shardTask(config, deps, /*sender=*/true, Context::Background(*deps.clock)),
      stateMachine_(std::move(machine)),
      published_(std::move(published)) {}

void sendShard::runMachine(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) {
  stateMachine_->Run(ctx, std::move(cancel), std::move(notify));
}

client::SynchronizationStatus sendShard::machineStatus() { return stateMachine_->Status(); }

Result<void> sendShard::onShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                       const std::string& server_id, services::cluster::DBServerClientPtr client) {
  // A notice without a client is still passed on, with a null leader, so that the machine learns
  // the shard and server IDs even while there is nobody to contact.
  std::shared_ptr<ShardLeader> leader = client ? NewClientShardLeader(std::move(client)) : nullptr;
  return stateMachine_->OnShardChanged(ctx, shard_index, shard_id, server_id, std::move(leader));
}

void sendShard::onCollectionNotice(const services::cluster::InventoryMonitorCollectionData& data) {
  // Tested first because a notice of a missing collection can differ in ID as well: {"c1", "",
  // now} has to arrive as not found, not as a change of ID. Equal IDs without FirstNotFound do
  // nothing.
  if (data.FirstNotFound != Time{}) {
    stateMachine_->OnCollectionNotFound(data.FirstNotFound);
  } else if (data.NewID != data.InitialID) {
    stateMachine_->OnCollectionIDChanged(data.InitialID, data.NewID);
  }
}

bool sendShard::CanTakeMoreData() { return stateMachine_->CanTakeMoreData(); }

void sendShard::ChangeState(int64_t state, const std::vector<std::string>& reasons) {
  stateMachine_->ChangeState(state, reasons);
}

void sendShard::ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) {
  stateMachine_->ProcessMessage(ctx, msg);
}

std::shared_ptr<sendShard> NewSendShardTask(const ShardTaskConfig& config, ShardTaskDeps deps,
                                            std::shared_ptr<MessagePublisher> data_publisher,
                                            std::shared_ptr<ShardCluster> cluster) {
  sendStateMachineDeps machine;
  machine.log = ShardTaskLogger(config);
  // The data channel's topic exists from the first publish on: the
  // control channel's reading, paused until then, goes on at once.
  auto published = std::make_shared<trigger::Trigger>();
  // The callback holds its own reference to the trigger, so a publish can still fire it after the
  // task is gone.
  machine.dataPublisher = NewNotifyingPublisher(std::move(data_publisher), [published] { published->Fire(); });
  machine.cluster = std::move(cluster);
  machine.controller = config.TaskController;
  // Copied before deps is moved into the task below; machine and task thus run on the same clock.
  machine.clock = deps.clock;
  machine.dbserverStatus = sorveldb::NewDBServerTracker();
  auto sm = NewSendStateMachine(
      {config.ServerID, config.TaskData.Database, config.TaskData.Collection, config.TaskID}, std::move(machine));
  return std::make_shared<sendShard>(config, std::move(deps), std::move(sm), std::move(published));
}

std::shared_ptr<sendShard> NewSendShardWorker(std::shared_ptr<services::cluster::Cluster> cluster,
                                              std::shared_ptr<services::mqueue::MessageQueue> remote_mq,
                                              std::shared_ptr<client::StatusAPI> status_api,
                                              std::shared_ptr<services::mqueue::util::Publisher> publisher,
                                              const ShardTaskConfig& config) {
  ShardTaskDeps deps;
  deps.statusAPI = std::move(status_api);
  // The registerer lives as long as the cluster service.
  deps.inventoryRegisterer = std::shared_ptr<services::cluster::InventoryMonitorRegisterer>(
      cluster, &cluster->GetInventoryMonitorRegisterer());
  deps.remoteMQ = std::move(remote_mq);
  // The cluster pointer is given away only in this last call, since the registerer above had to be
  // taken from it first.
  return NewSendShardTask(config, std::move(deps), NewQueuePublisher(std::move(publisher)),
                          NewServiceShardCluster(std::move(cluster)));
}

}  // namespace vivodareze::tasks::shard
