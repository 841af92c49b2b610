// The send-shard task: runs on a worker of the source data center, reads the
// receive-shard task's control channel from the target's queue and answers
// through its state machine on the data channel of its own queue.
#pragma once

#include <memory>

#include "pkg/trigger/trigger.h"
#include "services/mqueue/mqueue.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/shard_cluster.h"
#include "tasks/shard/shard_controller.h"
#include "tasks/shard/shard_task.h"

namespace vivodareze::services::cluster {
class Cluster;
}
namespace vivodareze::services::mqueue::util {
class Publisher;
}

namespace vivodareze::tasks::shard {

class sendShard final : public shardTask {
 public:
  // published: fired after each publish of the machine on its data channel.
  sendShard(const ShardTaskConfig& config, ShardTaskDeps deps, std::shared_ptr<StateMachineShardController> machine,
            std::shared_ptr<trigger::Trigger> published = nullptr);

  StateMachineShardController& StateMachine() { return *stateMachine_; }

 protected:
  void runMachine(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) override;
  client::SynchronizationStatus machineStatus() override;
  Result<void> onShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, services::cluster::DBServerClientPtr client) override;
  void onCollectionNotice(const services::cluster::InventoryMonitorCollectionData& notice) override;

  bool CanTakeMoreData() override;
  trigger::Trigger* PublishedTrigger() override { return published_.get(); }
  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override;
  void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) override;

 private:
  std::shared_ptr<StateMachineShardController> stateMachine_;
  std::shared_ptr<trigger::Trigger> published_;
};

// The task with a send state machine over the given parts; cannot fail and
// contacts nothing. The machine runs on deps.clock.
std::shared_ptr<sendShard> NewSendShardTask(const ShardTaskConfig& config, ShardTaskDeps deps,
                                            std::shared_ptr<MessagePublisher> data_publisher,
                                            std::shared_ptr<ShardCluster> cluster);

// The task as the worker's task service makes it: the local cluster service,
// the target's queue (control channel), the status service and the
// publisher of the data channel on the worker's own queue.
std::shared_ptr<sendShard> NewSendShardWorker(std::shared_ptr<services::cluster::Cluster> cluster,
                                              std::shared_ptr<services::mqueue::MessageQueue> remote_mq,
                                              std::shared_ptr<client::StatusAPI> status_api,
                                              std::shared_ptr<services::mqueue::util::Publisher> publisher,
                                              const ShardTaskConfig& config);

}  // namespace vivodareze::tasks::shard
