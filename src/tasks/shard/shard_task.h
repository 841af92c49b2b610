// The shell shared by the send-shard and the receive-shard task: what Run
// starts around the task's state machine, how the task stops, renews its
// queue tokens and reports its final status.
//
// Run registers the shard with the inventory monitor and then runs the
// state machine on its own thread, the task's only one. Beside the machine
// run the receive loop on the incoming channel, the collection watcher
// (sender only), the shard monitor and the status loop, none on a thread of
// its own: what enters the machine (a message, a notice) is a job of the
// task's inbox, run on Run's thread while the machine waits between steps;
// the status loop's passes are jobs of the shared executor. The task ends
// when it is stopped, when the state machine finishes, or when the receive
// loop fails; only that failure is Run's error. Every way out of Run
// unregisters the shard and marks the task finished, so Stop(true) never
// waits for a Run that failed early.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/cluster/inventory_monitor.h"
#include "services/mqueue/mqueue.h"
#include "tasks/shard/receive_loop.h"
#include "tasks/shard/shard_status.h"
#include "tasks/task_data.h"
#include "tasks/task_worker.h"

namespace vivodareze::tasks::shard {

// What the worker's task service hands every task it makes.
struct ShardTaskConfig {
  std::string TaskID;
  tasks::TaskData TaskData;
  std::shared_ptr<tasks::TaskController> TaskController;
  log::Logger Log;
  int64_t ServerID = 0;
  bool ExcludeRootUserSync = false;
};

// What the shell uses besides its state machine.
struct ShardTaskDeps {
  std::shared_ptr<client::StatusAPI> statusAPI;
  std::shared_ptr<services::cluster::InventoryMonitorRegisterer> inventoryRegisterer;
  // The other data center's queue, which holds the incoming channel.
  std::shared_ptr<services::mqueue::MessageQueue> remoteMQ;
  // Every wait of the shell (and the clock of the task's root context).
  Clock* clock = &RealClock();
};

// The task's logger: the service's with the task's fields.
log::Logger ShardTaskLogger(const ShardTaskConfig& config);

class shardTask : public tasks::TaskWorker, protected MessageSink {
 public:
  ~shardTask() override;

  // Reports the machine's status at once, with the caller's context.
  Result<void> CleanUp(const Context& ctx) override;
  Result<void> RenewTokens(const Context& ctx) override;
  Result<void> Run() override;
  void Stop(bool wait_until_finished) override;

  const tasks::TaskData& Task() const { return task_; }
  // The context every part of the task derives its contexts from.
  const Context& RootContext() const { return root_.ctx; }

 protected:
  shardTask(const ShardTaskConfig& config, ShardTaskDeps deps, bool sender, const Context& root);

  // What the two tasks' state machines differ in.
  virtual void runMachine(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) = 0;
  virtual client::SynchronizationStatus machineStatus() = 0;
  virtual Result<void> onShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                      const std::string& server_id, services::cluster::DBServerClientPtr client) = 0;
  // Sender only: hands one collection notice to the machine.
  virtual void onCollectionNotice(const services::cluster::InventoryMonitorCollectionData& notice);

  const log::Logger log_;

 private:
  tasks::TaskData task_;
  const bool sender_;
  ShardTaskDeps deps_;
  ReceiveLoopOptions loop_;
  ShardStatusReporter reporter_;
  CancelContext root_;
  trigger::Condition finished_;
};

}  // namespace vivodareze::tasks::shard
