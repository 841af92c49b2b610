// The leader's keeper of the task registry.
//
// It loads the registry when the master becomes leader, changes it for its
// callers (register, cancel, complete, unassign, message time-out), always
// writing a change to the agency (fenced by the leadership) before applying
// it in memory, answers queries, lets a caller wait until a task has a
// worker, and runs the clean-up loop that removes finished and long
// cancelled tasks. One lock guards the registry; a change holds it across
// its agency write with all retries, queries hold it shared. Calls to
// workers are made without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_worker_api.h"
#include "client/internal_records.h"
#include "pkg/loops/update_loop.h"
#include "pkg/loops/update_loop_group.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/task_registry.h"

namespace vivodareze::services::syncmaster {

class taskService final : public TaskServiceAPI, public synchronizationTaskAPI {
 public:
  taskService();

  // Loads the registry (retried for up to agencyReadTimeout) and writes its
  // structure version when the stored one differs.
  Result<void> Initialize(const Context& ctx, const TaskServiceDeps& deps) override;

  // Registers the task, or takes up a registered one with equal data
  // (clearing its cancelled flag). Answers the empty string: callers find
  // the task with Tasks and the task predicates.
  Result<std::string> RegisterTask(const Context& ctx, const tasks::TaskData& task) override;
  // Marks the task cancelled, stops it on its worker (up to
  // workerStopTaskTimeout) and removes it.
  Result<void> CancelTask(const Context& ctx, const std::string& taskID) override;
  // Removes the task; a failed persistent task only loses its worker.
  Result<void> TaskCompleted(const Context& ctx, const std::string& taskID, const client::TaskCompletedRequest& req) override;
  // Until the task has a worker; 404 for an unknown task.
  Result<void> WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) override;
  // Takes every task of the worker back (one agency write).
  Result<void> RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) override;
  Duration MessageTimeout() const override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) override;

  std::vector<client::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates = {}) const override;
  std::vector<client::TaskInfo> TasksByChannel(const std::string& channel) const override;
  std::optional<client::TaskInfo> TasksByID(const std::string& taskID) const override;
  bool IsTopicInUse(const std::string& topic) override;
  void TriggerUpdate() override { assignmentTrigger_.Fire(); }

  void RunAssignmentLoop(const Context& ctx) override;
  void RunCleanupLoop(const Context& ctx) override;

 private:
  struct Change {
    KeyChanges keys;
    std::function<void(TaskRegistry&)> commit;
  };
  using UpdateFunc = std::function<Result<Change>(const TaskRegistry&)>;

  Result<TaskRegistry> loadTaskRegistry(const Context& ctx);
  Result<void> updateRegistry(const Context& ctx, const UpdateFunc& update);
  // An update step that changes at most one entry: a changed entry is
  // written, an unchanged one writes nothing.
  using EntryUpdateFunc = std::function<Result<TaskRegistry::ChangedEntry>(const TaskRegistry&)>;
  Result<void> updateEntry(const Context& ctx, const EntryUpdateFunc& update);
  Result<void> cleanupTask(const Context& ctx, const std::string& taskID);
  Result<void> stopOnWorker(const Context& ctx, const std::string& taskID, const std::string& workerID,
                            const log::Logger& log);
  void notifyListener();
  // Takes back every assignment the precondition accepts (one agency write);
  // answers how many.
  Result<int> unassignTasksWhere(const Context& ctx,
                                 const std::function<bool(const client::TaskAssignment&)>& precondition);

  // The scheduler (task_scheduler.cpp).
  loops::RunOnceFunc createAssignmentFunc(const std::string& taskID, const std::string& targetID, Time created);
  // An earlier leader may have written an assignment and ended before the
  // worker took the start; nothing else pushes that start again, and the
  // worker would hold a task it has no runner for until it gives up on
  // itself. A new leadership therefore pushes the start of every task it
  // finds assigned (the worker ignores a start of a task it runs): one loop
  // per task in the assignment loops' group, ended once the worker answered
  // or the assignment changed.
  void confirmInheritedAssignments(const Context& ctx, loops::UpdateLoopGroup& group, const log::Logger& log);
  loops::RunOnceFunc createConfirmFunc(const std::string& taskID, const std::string& workerID,
                                       const std::string& targetID);
  Result<std::vector<WorkerRegistration>> getSuitableWorkers(const Context& ctx,
                                                             const std::vector<WorkerRegistration>& workers,
                                                             bool otherHostsAllowed, const tasks::TaskData& task,
                                                             log::Logger& log);
  Result<void> assignTask(const Context& ctx, client::WorkerAPI& worker, const std::string& workerID,
                          const client::StartTaskRequest& task);
  // Asks the worker to start the task for up to kStartTaskTimeout (while the
  // task stays assigned to it and is not cancelled); when it does not, the
  // assignment is taken back.
  Result<void> startOnWorker(const Context& ctx, client::WorkerAPI& worker, const std::string& workerID,
                             const client::StartTaskRequest& task);
  Result<void> unassignTasksWithInvalidWorkers(const Context& ctx);
  // Cancelled or no longer registered.
  bool isCancelledOrGone(const std::string& taskID) const;
  // The target's remote message-queue configuration; an error when none can be had.
  Result<client::MessageQueueConfig> remoteMessageQueueConfig(const Context& ctx, const std::string& targetID);

  FencedRegistry<TaskRegistry> registry_;
  // Set by Initialize, before the leader's loops and callers start.
  log::Logger tasksLog_;
  AgencyController* agency_ = nullptr;
  cluster::DBServerController* dbservers_ = nullptr;
  getRemoteMessageQueueConfigFunc getRemoteMessageQueueConfig_;
  taskWorkerAPI* workerAPI_ = nullptr;
  taskListenerAPI* listenerAPI_ = nullptr;
  Clock* clock_ = &RealClock();

  trigger::TriggerGroup assignmentTrigger_;
  trigger::Trigger assignmentUpdatesTrigger_;
};

}  // namespace vivodareze::services::syncmaster
