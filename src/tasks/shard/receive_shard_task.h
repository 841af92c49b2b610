// The receive-shard task: runs on a worker of the target data center, reads
// the send-shard task's data channel from the source's queue and writes the
// shard into the local cluster through its state machine, which answers on
// the control channel of its own queue.
#pragma once

#include <memory>

#include "services/mqueue/mqueue.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/receive_state_machine_controller.h"
#include "tasks/shard/shard_task.h"

namespace vivodareze::services::cluster {
class Cluster;
}
namespace vivodareze::services::mqueue::util {
class Publisher;
}

namespace vivodareze::tasks::shard {

class receiveShard final : public shardTask {
 public:
  // With ExcludeRootUserSync, the root context (and every context of the
  // machine and its actions) says that the root user is not synchronized.
  receiveShard(const ShardTaskConfig& config, ShardTaskDeps deps, std::shared_ptr<Controller> machine);

  Controller& StateMachine() { return *stateMachine_; }

 protected:
  void runMachine(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) override;
  client::SynchronizationStatus machineStatus() override;
  Result<void> onShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, services::cluster::DBServerClientPtr client) override;

  bool CanTakeMoreData() override { return true; }
  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override;
  void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) override;

 private:
  std::shared_ptr<Controller> stateMachine_;
};

// The task with a receive state machine over the given parts; cannot fail
// and contacts nothing. `cluster` may be null (the cluster's version then
// counts as not known); `client` reaches the target cluster's coordinators.
// The machine runs on deps.clock.
std::shared_ptr<receiveShard> NewReceiveShardTask(const ShardTaskConfig& config, ShardTaskDeps deps,
                                                  std::shared_ptr<services::cluster::Cluster> cluster,
                                                  std::shared_ptr<sorveldb::Client> client,
                                                  std::shared_ptr<MessagePublisher> control_publisher);

// The task as the worker's task service makes it: the local cluster service,
// the source's queue (data channel), the status service and the publisher of
// the control channel on the worker's own queue.
std::shared_ptr<receiveShard> NewReceiveShardWorker(std::shared_ptr<services::cluster::Cluster> cluster,
                                                    std::shared_ptr<services::mqueue::MessageQueue> remote_mq,
                                                    std::shared_ptr<client::StatusAPI> status_api,
                                                    std::shared_ptr<services::mqueue::util::Publisher> publisher,
                                                    const ShardTaskConfig& config);

}  // namespace vivodareze::tasks::shard
