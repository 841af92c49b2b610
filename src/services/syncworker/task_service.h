// The worker's task service: runs the tasks that the leader master assigned
// to this worker, one runner thread per task, stops the ones the master
// withdraws, reports ended tasks to the master, checks every 10 s that the
// tasks it runs agree with the master's task list, and renews the runners'
// tokens. As the runners' TaskController it admits at most
// maxInitialSyncTasks tasks to their initial synchronization at once.
//
// One reader/writer lock guards the task table, the completed tasks, the
// admission table, the message time-out and the shutdown flag. No call to a
// master and no wait for a runner is made under it: a runner calls back into
// this service from its own thread (also on its way out), so the shutdown
// stops and waits for runners with the lock free.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/client_rest.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/thread.h"
#include "services/cluster/cluster.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/util/publisher.h"
#include "services/mqueue/util/publisher_log.h"
#include "services/syncworker/missing_worker_list.h"
#include "services/syncworker/task_runner_factory.h"
#include "tasks/task_data.h"
#include "tasks/task_worker.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::services::syncworker {

// How long a task may stay assigned here without a runner before the worker ends.
inline constexpr Duration kMissingWorkerLimit = seconds(300);
// The lowest message time-out a registration answer can set.
inline constexpr Duration kMinMessageTimeout = seconds(300);
// How many non-persistent tasks whose end reached the master are remembered,
// so that a start of one of them that crossed the report is refused.
inline constexpr size_t kRememberedEndedTasks = 4096;

// The worker's state, read at the moment of each call.
struct TaskServiceCallbacks {
  std::function<std::string()> getWorkerID;
  std::function<int64_t()> getServerID;
  std::function<Result<std::shared_ptr<cluster::Cluster>>()> getCluster;
  std::function<Result<std::shared_ptr<services::mqueue::MessageQueue>>()> getLocalMQ;
  std::function<Result<std::shared_ptr<services::mqueue::MessageQueue>>(const Context&, const client::Endpoint&,
                                                               const tasks::TLSAuthentication&)>
      createRemoteMQ;
  std::function<std::pair<int64_t, int64_t>()> getReplicationFactorLimits;
  std::function<bool()> getExcludeRootUserSync;
};

struct TaskServiceSetup {
  logging::Service* LogService = nullptr;
  std::shared_ptr<services::mqueue::util::PublisherLog> PublisherLog;
  std::shared_ptr<client::API> MasterClient;
  std::shared_ptr<client::StatusAPI> Status;  // outlives the runners
  TaskServiceCallbacks Callbacks;
  Duration MessageTimeout{};
  TaskRunnerFactory Runners;
};

class TaskService final : public tasks::TaskController {
 public:
  TaskService(int max_initial_sync_tasks, Clock& clock);
  // Stops and waits for runners that are still running.
  ~TaskService() override;
  TaskService(const TaskService&) = delete;
  TaskService& operator=(const TaskService&) = delete;

  void Initialize(TaskServiceSetup setup);

  // Builds the task's runner and starts it, unless a task with that ID runs
  // already (success, nothing changes). 400 "missing ID", 400 "unknown task
  // type", 412 "Duplicate task data" for the same task under another ID, 412
  // "task '<id>' has ended here" for a non-persistent task whose end this
  // worker reported to the master, 503 once the service is shutting down.
  Result<void> StartTask(const Context& ctx, const client::StartTaskRequest& request);
  // Cancels the runner without waiting and removes the task with its topics;
  // 404 "task '<id>' not found".
  Result<void> StopTask(const Context& ctx, const std::string& task_id);
  // Values below 300 s are raised to 300 s.
  void SetMessageTimeout(Duration timeout);

  // Every 10 s (at once when a task ended): reports ended tasks, stops the
  // tasks the master no longer gives this worker (without reporting them: a
  // task given to another worker runs there under the same ID), and fails
  // with "Task '<id>' is assigned to me, but I have no worker for it" when a
  // task has been assigned here without a runner for more than 300 s. When
  // ctx ends it stops every runner, waits for each, and returns without
  // error.
  Result<void> RunTaskValidation(const Context& ctx);
  // Renews every runner's tokens at once and then every 300 s (60 s after a
  // failure) until ctx ends.
  void RunRenewTokens(const Context& ctx);

  Result<std::shared_ptr<services::mqueue::util::Publisher>> NewLocalPublisher(const client::StartTaskRequest& request);

  // TaskController.
  bool AddTaskToInitialSyncQueue(const std::string& task_id) override;
  Duration GetMessageTimeout() override;
  void RemoveTaskFromInitialSyncQueue(const std::string& task_id) override;
  Result<void> ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                         int64_t shard_index) override;
  Result<void> Validate(const Context& ctx, const std::string& task_id) override;

  // The IDs of the tasks in the table.
  std::vector<std::string> TaskIDs();

 private:
  struct TaskState {
    tasks::TaskData task;
    std::shared_ptr<tasks::TaskWorker> worker;
    std::shared_ptr<std::atomic<bool>> stopping;
    // Stopped because the masters no longer give the task to this worker:
    // its end is not reported.
    std::shared_ptr<std::atomic<bool>> withdrawn;
  };
  struct CompletedTask {
    std::shared_ptr<tasks::TaskCleaner> cleaner;
    bool withError = false;
    bool persistent = false;
  };

  Result<std::shared_ptr<tasks::TaskWorker>> createTaskWorker(const Context& ctx,
                                                              const client::StartTaskRequest& request);
  // The runner's thread: runs it and records how it ended.
  void runTask(const std::string& task_id, const TaskState& state, const log::Logger& log, uint64_t runner_no);
  void addCompletedTask(const std::string& task_id, std::shared_ptr<tasks::TaskCleaner> cleaner, bool with_error,
                        bool persistent);
  // Under the write lock.
  void rememberEndedLocked(const std::string& task_id);
  // Takes the task out of the table and deletes its topics; drop_completed
  // also forgets its unreported end (once the master has been told).
  void removeTask(const std::string& task_id, bool drop_completed = true);
  Result<int> cleanUpTopicsForTask(const tasks::TaskData& task);

  // Validation loop steps.
  size_t notifyMasterAboutCompletedTasks(const Context& ctx);
  // Withdraws every local task that the master's list gives to another
  // worker or no longer has.
  void stopInvalidTasks(const std::vector<std::string>& local_ids, const std::vector<client::TaskInfo>& master_tasks,
                        const std::string& worker_id);
  // Stops the runner without waiting, removes the task with its topics, and
  // neither the runner's final status nor its end is reported.
  void withdrawTask(const std::string& task_id);
  Result<void> checkMissingWorkers(const std::vector<client::TaskInfo>& master_tasks, const std::string& worker_id);
  void shutdown();
  Result<void> renewTokens(const Context& ctx);

  void reapFinishedRunners();
  void joinAllRunners();

  Clock& clock_;
  const int max_initial_sync_tasks_;

  std::shared_mutex mutex_;
  std::map<std::string, TaskState> tasks_;
  std::map<std::string, CompletedTask> completed_tasks_;
  std::map<std::string, int> initial_sync_tasks_;  // task ID -> attempts
  // A non-persistent task's ID is never given out again once the master has
  // its end, but a start pushed before the report was answered (a new
  // leader pushes the starts of all tasks it finds assigned) can arrive
  // after it: such a start must not run the task a second time.
  std::set<std::string> ended_tasks_;
  std::deque<std::string> ended_order_;  // oldest first
  Duration message_timeout_ = seconds(3600);
  std::atomic<bool> shutdown_in_progress_{false};

  logging::Service* log_service_ = nullptr;
  std::shared_ptr<services::mqueue::util::PublisherLog> plog_;
  log::Logger task_log_;
  std::shared_ptr<client::API> master_client_;
  std::shared_ptr<client::StatusAPI> status_api_;
  TaskServiceCallbacks callbacks_;
  TaskRunnerFactory runners_;

  MissingWorkerList missing_workers_;
  trigger::Trigger completed_tasks_trigger_;

  // Runner threads, joined once they have ended (or at shutdown).
  std::mutex threads_mu_;
  std::map<uint64_t, Thread> runner_threads_;
  std::vector<uint64_t> finished_runners_;
  uint64_t next_runner_no_ = 0;
};

}  // namespace vivodareze::services::syncworker
