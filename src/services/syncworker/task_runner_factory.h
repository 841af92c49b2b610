// How the worker's task service makes the runner of a task: one constructor
// per task type, handed in by the code that starts the worker (the four
// synchronization runners in production, fakes in tests). The service decides
// what each kind gets (a local publisher, a remote queue, the status
// interface) and hands it over in one record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/client_rest.h"
#include "client/internal_records.h"
#include "platform/log/logger.h"
#include "platform/runtime/error.h"
#include "services/cluster/cluster.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/util/publisher.h"
#include "tasks/task_data.h"
#include "tasks/task_worker.h"

namespace vivodareze::services::syncworker {

struct TaskRunnerInputs {
  // What every runner gets.
  std::string TaskID;
  tasks::TaskData TaskData;
  // The task service; it outlives every runner it made.
  std::shared_ptr<tasks::TaskController> TaskController;
  log::Logger Log;  // component "task.<type>" with the fields "task" and "target"
  int64_t ServerID = 0;
  bool ExcludeRootUserSync = false;

  // What the kinds need, by the runner's type.
  std::shared_ptr<cluster::Cluster> Cluster;
  std::shared_ptr<client::API> MasterClient;
  // On the data channel (send-shard, send-inventory) or the control channel
  // (receive-shard); null for receive-inventory.
  std::shared_ptr<services::mqueue::util::Publisher> Publisher;
  // The other data center's queue; null for send-inventory.
  std::shared_ptr<services::mqueue::MessageQueue> RemoteMQ;
  // The worker's status service; it outlives every runner.
  std::shared_ptr<client::StatusAPI> Status;
  int64_t MinReplicationFactor = 0;     // receive-inventory
  int64_t MaxReplicationFactor = 0;     // receive-inventory
};

using TaskRunnerConstructor = std::function<Result<std::shared_ptr<tasks::TaskWorker>>(const TaskRunnerInputs&)>;

struct TaskRunnerFactory {
  TaskRunnerConstructor NewSendInventoryWorker;
  TaskRunnerConstructor NewReceiveInventoryWorker;
  TaskRunnerConstructor NewSendShardWorker;
  TaskRunnerConstructor NewReceiveShardWorker;
};

}  // namespace vivodareze::services::syncworker
