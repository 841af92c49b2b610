// The task service's loops: validation against the master's task list with
// the reporting of ended tasks, the shutdown of every runner, and the token
// renewal.
#include <set>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "pkg/errors/errors.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/for_each_bounded.h"
#include "services/syncworker/task_service.h"

namespace vivodareze::services::syncworker {

namespace {

constexpr Duration kValidationInterval = seconds(10);
constexpr Duration kValidationRetryInterval = seconds(5);
constexpr Duration kReportTimeout = seconds(60);  // each attempt half of it
constexpr Duration kRenewInterval = seconds(300);
constexpr Duration kRenewRetryInterval = seconds(60);
// Reports of ended tasks that run side by side.
constexpr size_t kReportWorkers = 8;

}  // namespace

// Each round waits first, then reports ended tasks, and only then compares the local tasks with
// the master's list. It returns Ok when the context is done and an error when a task has lacked
// its runner for too long; both ways shut the runners down first.
Result<void> TaskService::RunTaskValidation(const Context& ctx) {
  Duration delay = kValidationInterval;
  for (;;) {
    if (trigger::WaitWithContextAndTrigger(ctx, delay, completed_tasks_trigger_) == trigger::Action::ContextDone) {
      shutdown();
      return Ok();
    }
    reapFinishedRunners();

    // While a report is outstanding, the comparison with the master's list is put off too, and the
    // next try comes after 5 s instead of 10.
    if (size_t left = notifyMasterAboutCompletedTasks(ctx); left > 0) {
      task_log_.Info()
          .Int("tasks-to-complete", static_cast<int64_t>(left))
          .Str("next-try", FormatDuration(kValidationRetryInterval))
          .Msg("master is not notified about all completed tasks");
      delay = kValidationRetryInterval;
      continue;
    }

    // Without an ID of its own the worker cannot tell its tasks apart: an empty one would match
    // tasks that have no worker assigned.
    std::string worker_id = callbacks_.getWorkerID();
    if (worker_id.empty()) {
      delay = kValidationInterval;
      continue;
    }

    // Read before the master's list is fetched. A task started during the request is then not in
    // local_ids and cannot be stopped for being absent from an older list.
    std::vector<std::string> local_ids = TaskIDs();
    auto master_tasks = master_client_->Master().Tasks(ctx);
    if (!master_tasks) {
      task_log_.Warn()
          .Err(master_tasks.error())
          .Str("next-try", FormatDuration(kValidationRetryInterval))
          .Msg("Tasks cannot be fetched");
      delay = kValidationRetryInterval;
      continue;
    }
    if (!local_ids.empty()) stopInvalidTasks(local_ids, *master_tasks, worker_id);
    if (auto r = checkMissingWorkers(*master_tasks, worker_id); !r) {
      // The worker ends: its runners end with it.
      shutdown();
      return r;
    }
    delay = kValidationInterval;
  }
}

// Works on a copy, so the lock is not held during clean-up and network calls. The returned count
// is read afresh at the end and includes tasks that ended in the meantime.
size_t TaskService::notifyMasterAboutCompletedTasks(const Context& ctx) {
  std::vector<std::pair<std::string, CompletedTask>> completed;
  {
    std::shared_lock lock(mutex_);
    if (completed_tasks_.empty()) return 0;
    completed.assign(completed_tasks_.begin(), completed_tasks_.end());
  }

  ForEachBounded(completed.size(), kReportWorkers, [&](size_t i) {
    const auto& [task_id, task] = completed[i];
    // Lives outside the attempts: if the clean-up succeeds and the report fails, the next attempt
    // only reports. A later pass starts from false and cleans up again.
    bool cleaned_up = false;
    auto r = retry::RetryWithContext(
        ctx,
        [&](const Context& attempt) -> Result<void> {
          if (!cleaned_up) {
            if (auto c = task.cleaner->CleanUp(attempt); !c) return Failure(WithMessage(c.error(), "CleanUp failed"));
            cleaned_up = true;
          }
          return master_client_->Master().TaskCompleted(attempt, task_id, client::TaskCompletedRequest{task.withError});
        },
        kReportTimeout);
    // The entry stays in completed_tasks_, so the next pass tries it again.
    if (!r) {
      task_log_.Error().Err(r.error()).Str("task", task_id).Msg("Failed to notify master of task completion for task");
      return;
    }
    if (!task.persistent) {
      // Before the task leaves the table, so that no start finds it in neither.
      std::unique_lock lock(mutex_);
      rememberEndedLocked(task_id);
    }
    removeTask(task_id);
    task_log_.Info().Str("task", task_id).Msg("master notified about task completion");
  });

  std::shared_lock lock(mutex_);
  return completed_tasks_.size();
}

void TaskService::stopInvalidTasks(const std::vector<std::string>& local_ids,
                                   const std::vector<client::TaskInfo>& master_tasks, const std::string& worker_id) {
  // Points into master_tasks, which outlives the map.
  std::map<std::string, const client::TaskInfo*> by_id;
  for (const auto& t : master_tasks) by_id[t.ID] = &t;
  // Stopping does not wait for the runner, so one thread does them all.
  for (const std::string& id : local_ids) {
    auto it = by_id.find(id);
    if (it != by_id.end() && it->second->Assignment.WorkerID == worker_id) continue;
    if (it != by_id.end()) {
      task_log_.Warn()
          .Str("workerID", worker_id)
          .Str("task", id)
          .Str("assigned-workerID", it->second->Assignment.WorkerID)
          .Msg("Task no longer assigned to me, stopping it");
    } else {
      task_log_.Warn().Str("task", id).Msg("Task no longer exists, stopping it");
    }
    // The task may have been removed meanwhile; then there is nothing to stop.
    withdrawTask(id);
  }
}

Result<void> TaskService::checkMissingWorkers(const std::vector<client::TaskInfo>& master_tasks,
                                              const std::string& worker_id) {
  std::set<std::string> assigned_here;
  for (const auto& t : master_tasks) {
    if (t.Assignment.WorkerID != worker_id) continue;
    bool have_runner = false;
    {
      std::shared_lock lock(mutex_);
      have_runner = tasks_.contains(t.ID);
    }
    if (have_runner) {
      // Forgets the earlier absence, so a runner lost again later gets the full time limit anew.
      missing_workers_.RemoveMissingWorker(t.ID);
    } else {
      // Repeated on each pass while the runner is missing; the age counts from the first time.
      missing_workers_.AddMissingWorker(t.ID);
    }
    assigned_here.insert(t.ID);
  }
  (void)missing_workers_.Filter([&](const std::string& id) -> Result<bool> {
    // Returning true drops the entry. A task given to another worker thus loses its age here and
    // cannot end this worker.
    if (assigned_here.contains(id)) return false;
    task_log_.Debug().Str("task-id", id).Msg("Task is no longer known to master");
    return true;
  });
  if (size_t n = missing_workers_.Len(); n > 0) {
    task_log_.Warn()
        .Int("missing-workers", static_cast<int64_t>(n))
        .Msg("Found tasks assigned to me for which I have no worker");
  }
  // The age must exceed the limit: a task first seen at 10 s is exactly 300 s old at 310 s and
  // passes, and the pass at 320 s fails.
  if (auto [too_old, id] = missing_workers_.HasEntriesOlderThan(kMissingWorkerLimit); too_old) {
    task_log_.Error()
        .Str("task", id)
        .Msg("Found one or more tasks assigned to me for which I have no worker. "
             "This problem takes too long. Killing the worker.");
    return Failure(Errorf("Task '{}' is assigned to me, but I have no worker for it", id));
  }
  return Ok();
}

void TaskService::shutdown() {
  std::vector<std::shared_ptr<tasks::TaskWorker>> running;
  {
    // The flag and the copy of the table share one exclusive lock, so no change to tasks_ under
    // that lock can fall between them.
    std::unique_lock lock(mutex_);
    shutdown_in_progress_.store(true);
    for (auto& [id, state] : tasks_) {
      task_log_.Info().Str("task", id).Msg("Stopping task");
      // Set before the runner is told, so that its end can be recognised as a stop and is not
      // reported to the master.
      state.stopping->store(true);
      running.push_back(state.worker);
    }
  }
  // Without the lock: a runner on its way out calls back into this service.
  // All are told first, so that they stop side by side, not one after the
  // other.
  for (auto& w : running) w->Stop(false);
  for (auto& w : running) w->Stop(true);
  joinAllRunners();
}

// Renews at once, then 300 s after a success or 60 s after a failure.
void TaskService::RunRenewTokens(const Context& ctx) {
  for (;;) {
    Duration delay = kRenewInterval;
    if (auto r = renewTokens(ctx); !r) {
      task_log_.Error().Err(r.error()).Msg("Renew tokens failed");
      delay = kRenewRetryInterval;
    }
    if (trigger::WaitWithContext(ctx, delay) == trigger::Action::ContextDone) return;
  }
}

Result<void> TaskService::renewTokens(const Context& ctx) {
  std::vector<std::shared_ptr<tasks::TaskWorker>> workers;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, state] : tasks_) workers.push_back(state.worker);
  }
  errors::AggregateError failures;
  // One failing runner does not keep the others from renewing. The errors are collected, and a
  // single one is enough to make the caller repeat the round for all runners sooner.
  for (auto& w : workers) {
    if (auto r = w->RenewTokens(ctx); !r) failures = failures.Add(r.error());
  }
  return ToResult(failures.AsError());
}

}  // namespace vivodareze::services::syncworker
