// The source data center's send-inventory task: it reads the inventory of
// every database of the source cluster and publishes it, as one update
// message, on the task's data channel.
//
// An inventory whose hash equals that of the last message sent goes out as a
// ping, unless the masters report a settled set of outgoing shard
// synchronizations whose count differs from what the inventory calls for.
// The task publishes every 5 s while some collection to synchronize is not
// ready, else every 300 s, never less often than four times per message
// time-out, and 1 s after the source's plan changed. After a failure that
// came once the message was built (the masters' status, the publish) it
// tries again after a third of a second, doubling the pause on every further
// such failure up to the 5 s of other failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/mqueue/util/publisher.h"
#include "tasks/inventory/local_cluster.h"
#include "tasks/inventory/update_message.h"
#include "tasks/task_data.h"
#include "tasks/task_worker.h"

namespace vivodareze::tasks::inventory {

inline constexpr Duration kNotReadyInterval = seconds(5);
inline constexpr Duration kReadyInterval = seconds(300);
inline constexpr Duration kFailedInterval = seconds(5);
inline constexpr Duration kRetrySoonInterval = Duration(333'333'333);
inline constexpr Duration kPlanChangeDelay = seconds(1);

struct SendInventoryOptions {
  tasks::TaskData task;
  std::shared_ptr<LocalCluster> cluster;
  // The REST client toward the worker's own masters.
  std::shared_ptr<client::API> masterClient;
  // The publisher of the task's data channel.
  std::shared_ptr<services::mqueue::util::Publisher> dataPublisher;
  // The worker's task service.
  tasks::TaskController* controller = nullptr;
  // The shared coordinator tracker when none is given.
  sorveldb::StatusTracker* coordinatorStatus = nullptr;
  log::Logger log;
  Clock* clock = &RealClock();
};

struct [[nodiscard]] RunOnceOutcome {
  bool retrySoon = false;
  Error err;
};

struct Readiness {
  bool ready = true;
  int64_t expected = 0;  // the shards the inventory calls for
};

struct [[nodiscard]] ActualTasks {
  bool settled = false;
  int64_t count = 0;
  Error err;
};

class sendInventory final : public tasks::TaskWorker, public tasks::TaskController {
 public:
  explicit sendInventory(SendInventoryOptions options);
  ~sendInventory() override;

  Result<void> CleanUp(const Context&) override { return Ok(); }
  Result<void> RenewTokens(const Context&) override { return Ok(); }
  // Publishes until stopped; always answers no error.
  Result<void> Run() override;
  void Stop(bool wait_until_finished) override;
  const tasks::TaskData& Task() const { return task_; }

  // Handed on to the worker's task service.
  bool AddTaskToInitialSyncQueue(const std::string& task_id) override;
  Duration GetMessageTimeout() override;
  void RemoveTaskFromInitialSyncQueue(const std::string& task_id) override;
  Result<void> ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                         int64_t shard_index) override;
  Result<void> Validate(const Context& ctx, const std::string& task_id) override;

  RunOnceOutcome runOnce(const Context& ctx);
  Result<UpdateMessage> createUpdateMessage(const Context& ctx);
  static Readiness getInventoriesReadiness(const std::vector<DatabaseInventory>& databases);
  ActualTasks getActualNumberOfTasks(const Context& ctx);

 private:
  tasks::TaskData task_;
  log::Logger log_;
  std::shared_ptr<LocalCluster> cluster_;
  std::shared_ptr<services::mqueue::util::Publisher> dataPublisher_;
  CancelContext root_;
  Event finished_;
  std::string lastMsgHash_;
  std::shared_ptr<client::API> masterClient_;
  sorveldb::StatusTracker& coordinatorStatus_;
  tasks::TaskController& controller_;
};

// The send-inventory task of a worker; nothing runs until Run.
Result<std::shared_ptr<sendInventory>> NewSendInventoryWorker(SendInventoryOptions options);

}  // namespace vivodareze::tasks::inventory
