// The task scheduler: methods of taskService that place tasks on workers.
#include "services/syncmaster/task_scheduler.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/loops/update_loop_group.h"
#include "pkg/logging/logging.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/cpus.h"
#include "services/cluster/park.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/task_service.h"

namespace vivodareze::services::syncmaster {
namespace {

// The lower bound also gives the first delay: a previous delay of 0 times 1.5 is still 0 and is
// raised to 10 ms.
constexpr Duration kAssignBackoffMin = milliseconds(10);
constexpr Duration kAssignBackoffMax = seconds(5);
// A pass without any valid worker waits as long as the back-off allows.
constexpr Duration kNoWorkerPrevious = seconds(3600);
// The warning about missing workers comes every this many passes in a row.
constexpr int kNoWorkersWarnEvery = 5;

// With 8 usable processors this gives 32 tokens for the passes of all per-task loops together.
int AssignmentRunTokens() {
  const unsigned cpus = UsableCPUs();
  return kAssignmentPassesPerCPU * static_cast<int>(cpus);
}

// Puts the task's identity on every line logged through the result. The values are those of the
// given copy of the task.
log::Logger TaskLogger(const log::Logger& base, const client::TaskInfo& task) {
  return base.With()
      .Str("col", task.Task.Collection)
      .Str("db", task.Task.Database)
      .Int("shard", task.Task.ShardIndex)
      .Str("target", task.Task.TargetID)
      .Str("task", task.ID)
      .Str("type", task.Task.Type.String())
      .Logger();
}

}  // namespace

// Starting from 0 the delays run 10 ms, 15 ms, 22.5 ms and so on. After 4 s, 6 s would follow,
// which is cut to 5 s.
Duration taskSchedulerAssignFailureBackoff(Duration previous) {
  const auto next = std::chrono::duration_cast<Duration>(previous * 1.5);
  return std::clamp<Duration>(next, kAssignBackoffMin, kAssignBackoffMax);
}

// Runs until the context is done. Each pass first sweeps if that is due, then, if there are
// workers, confirms inherited assignments once and starts a loop for each task that needs a worker
// and has none running. The placing itself happens in those loops, so a slow worker or a failing
// remote does not hold up this one.
void taskService::RunAssignmentLoop(const Context& ctx) {
  GaugedLoop loop(ctx);
  const log::Logger log = logging::With(ctx, tasksLog_).Logger();
  std::shared_ptr<trigger::Trigger> wake = assignmentTrigger_.Add();
  Defer leave([&] { assignmentTrigger_.Remove(wake); });
  // Counting from now puts the first sweep more than 60 s after the start, which leaves workers
  // that time to register before their tasks are taken from them.
  Time lastSweep = clock_->Now();
  // Declared after the trigger's removal, so that its loops are joined first.
  auto group = loops::NewUpdateLoopGroup(loops::NewWorkerPool(AssignmentRunTokens()));
  int passesWithoutWorkers = 0;
  bool inheritedConfirmed = false;

  while (cluster::Park(loop, ctx, kAssignmentLoopInterval, wake.get()) != trigger::Action::ContextDone) {
    const Time now = clock_->Now();
    // The sweep comes before the search below, so a persistent task that loses its worker here can
    // get a new assignment loop in the same pass.
    if (now - lastSweep > kInvalidWorkerSweepInterval) {
      if (auto r = unassignTasksWithInvalidWorkers(ctx); !r) {
        log.Error().Err(r.error()).Msg("Failed to unassign tasks from invalid workers");
      }
      // Moves on after a failed sweep too, so the next try waits for a full interval instead of
      // coming with every pass.
      lastSweep = now;
    }
    if (workerAPI_->WorkerCount() > 0) {
      // Happens once per run of this loop, at the first pass with a worker, and before any new
      // assignment. Later the registry would also hold assignments made by this loop, whose start
      // needs no second push.
      if (!inheritedConfirmed) {
        confirmInheritedAssignments(ctx, *group, log);
        inheritedConfirmed = true;
      }
      for (const auto& task : Tasks({TaskPredicates.NeedsAssignment})) {
        // A task goes on matching the predicate while its loop retries. Skipping it keeps the
        // running loop and its creation time, from which the wait for the preferred host is
        // counted.
        if (group->Exists(task.ID)) continue;
        group->Add(ctx, task.ID, createAssignmentFunc(task.ID, task.Task.TargetID, now), assignmentTrigger_);
      }
      passesWithoutWorkers = 0;
      continue;
    }
    // Warns at passes 5, 10, 15 and so on. One pass with a worker resets the count to 0.
    if (++passesWithoutWorkers % kNoWorkersWarnEvery == 0) log.Warn().Msg("No workers available to run tasks");
  }
  group->Close();
}

// Without a configured source this answers an error, which the per-task loops treat like any
// failed fetch: they try again or later end because the task is gone.
Result<client::MessageQueueConfig> taskService::remoteMessageQueueConfig(const Context& ctx,
                                                                      const std::string& targetID) {
  if (!getRemoteMessageQueueConfig_) return Failure(New("no remote message queue configuration"));
  return getRemoteMessageQueueConfig_(ctx, targetID);
}

// The returned function is one pass of a task's loop: it answers true with a delay to be run
// again, or false to end. It captures IDs rather than the entry, so each pass reads the task's
// current state. In order it fetches the remote configuration, narrows down the workers, picks the
// least loaded, then records the assignment and starts the task.
loops::RunOnceFunc taskService::createAssignmentFunc(const std::string& taskID, const std::string& targetID,
                                                      Time created) {
  return [this, taskID, targetID, created](const Context& ctx, Duration previous) -> loops::RunOnceResult {
    const loops::RunOnceResult retry{true, taskSchedulerAssignFailureBackoff(previous)};
    const loops::RunOnceResult done{false, Duration(0)};

    auto task = TasksByID(taskID);
    if (!task) return done;
    log::Logger log = TaskLogger(tasksLog_, *task);

    auto remote = remoteMessageQueueConfig(ctx, targetID);
    if (!remote) {
      log.Error().Err(remote.error()).Msg("failed to assign task, fetching remote MQ config for target");
      return retry;
    }
    // Reads the task again because the registry may have changed during the fetch. If the task has
    // vanished, the retry ends at the first lookup of the next pass.
    task = TasksByID(taskID);
    if (!task) {
      log.Error().Msgf("failed to assign task, unknown task {}", taskID);
      return retry;
    }

    const std::vector<WorkerRegistration> workers = workerAPI_->GetWorkers();
    if (workers.empty()) {
      log.Info().Msg("No workers available to assign task to");
      // Ignores the delays so far: 3600 s times 1.5 is far above the upper bound, so the wait is
      // always 5 s.
      return {true, taskSchedulerAssignFailureBackoff(kNoWorkerPrevious)};
    }
    // The time counts from the main loop's pass that created this loop, not from the task's
    // registration. At exactly 60 s other hosts are still excluded.
    const bool otherHostsAllowed = clock_->Now() - created > kPreferredHostOnlyFor;
    auto suitable = getSuitableWorkers(ctx, workers, otherHostsAllowed, task->Task, log);
    if (!suitable) {
      log.At(sorveldb::IsDataSourceNotFound(suitable.error()) ? log::Level::kInfo : log::Level::kError)
          .Err(suitable.error())
          .Msg("failed to assign task, could not find suitable worker");
      // Ends the loop although the task has no worker yet. It still matches NeedsAssignment, so
      // the main loop can take it up again once the group no longer lists it.
      return done;
    }
    // An empty list is not an error: no worker fits at the moment, for instance while the shard's
    // task is still held back for its leader's host.
    if (suitable->empty()) return retry;
    if (suitable->size() > 1) {
      // Sorting inside the read bases the counts of all workers on a single state of the registry.
      registry_.Read([&suitable](const TaskRegistry& r) { r.SortWorkersByAssignments(*suitable); });
    }
    const WorkerRegistration& chosen = suitable->front();
    log = log.With().Str("workerID", chosen.ID).Logger();
    log.Debug().Msg("assigning task to worker");

    auto worker = workerAPI_->WorkerClient(ctx, chosen.ID);
    if (!worker) {
      log.Error().Err(worker.error()).Msg("failed to assign task, CreateWorkerClient failed");
      return retry;
    }
    client::StartTaskRequest start{.ID = task->ID, .Task = task->Task, .RemoteMessageQueueConfig = *remote};
    if (auto r = assignTask(ctx, (*worker)->Worker(), chosen.ID, start); !r) {
      // Tells a failure caused by cancellation from a real one. Only the latter is worth another
      // pass.
      if (isCancelledOrGone(taskID)) {
        // Its cancellation stops it wherever it got to; another pass would
        // only assign a task that is on its way out.
        log.Info().Err(r.error()).Msg("task cancelled while being assigned, not starting it");
        return done;
      }
      log.Error().Err(r.error()).Msg("failed to assign task");
      return retry;
    }
    log = log.With().Str("workerEndpoint", chosen.Endpoint).Str("workerDBServerAffinity", chosen.DBServerAffinity)
              .Logger();
    log.Info().Msg(suitable->size() == 1 ? "the task is assigned to the only one suitable worker"
                                         : "the task is assigned to the least occupied suitable worker");
    return done;
  };
}

// Gives every uncancelled task that already has a worker a loop that pushes its start again. The
// loops go into the same group under the task ID, so the main loop's check for a running loop sees
// them as well.
void taskService::confirmInheritedAssignments(const Context& ctx, loops::UpdateLoopGroup& group,
                                              const log::Logger& log) {
  struct Inherited {
    std::string id, workerID, targetID;
  };
  // Copies the few fields needed and leaves the read before loops are added, so the group is never
  // called while the registry is being read.
  std::vector<Inherited> inherited = registry_.Read([](const TaskRegistry& r) {
    std::vector<Inherited> out;
    for (const auto& [id, e] : r.Tasks) {
      if (!e.Cancelled && !e.Assignment.WorkerID.empty()) out.push_back({id, e.Assignment.WorkerID, e.Task.TargetID});
    }
    return out;
  });
  if (inherited.empty()) return;
  log.Info()
      .Int("tasks", static_cast<int64_t>(inherited.size()))
      .Msg("pushing the start of every task assigned before this leadership to its worker again");
  for (const auto& t : inherited) {
    group.Add(ctx, t.id, createConfirmFunc(t.id, t.workerID, t.targetID), assignmentTrigger_);
  }
}

// Like an assignment pass, but the worker is fixed: nothing is chosen and no new assignment is
// recorded. The loop ends as soon as the task is gone, cancelled or no longer with that worker.
loops::RunOnceFunc taskService::createConfirmFunc(const std::string& taskID, const std::string& workerID,
                                                   const std::string& targetID) {
  return [this, taskID, workerID, targetID](const Context& ctx, Duration previous) -> loops::RunOnceResult {
    const loops::RunOnceResult retry{true, taskSchedulerAssignFailureBackoff(previous)};
    const loops::RunOnceResult done{false, Duration(0)};

    // Whatever changed the assignment since (completion, cancellation, a
    // sweep of invalid workers) has settled the task.
    auto task = TasksByID(taskID);
    if (!task || task->Assignment.WorkerID != workerID || isCancelledOrGone(taskID)) return done;
    log::Logger log = TaskLogger(tasksLog_, *task).With().Str("workerID", workerID).Logger();

    auto remote = remoteMessageQueueConfig(ctx, targetID);
    if (!remote) {
      log.Error().Err(remote.error()).Msg("failed to confirm task start, fetching remote MQ config for target");
      return retry;
    }
    // A worker that is not validly registered now is retried until it is,
    // or until the sweep of invalid workers takes the task from it.
    auto worker = workerAPI_->WorkerClient(ctx, workerID);
    if (!worker) {
      log.Info().Err(worker.error()).Msg("failed to confirm task start, no client for its worker");
      // Waits at least one second: early back-offs such as 10 ms are raised to 1 s, while a
      // previous delay of 2 s still gives 3 s.
      return {true, std::max(taskSchedulerAssignFailureBackoff(previous), kAssignmentLoopInterval)};
    }
    client::StartTaskRequest start{.ID = task->ID, .Task = task->Task, .RemoteMessageQueueConfig = *remote};
    // The assignment stands, so only the start is pushed; a worker that does
    // not take it within the start's time loses the task, as at a first
    // assignment.
    if (auto r = startOnWorker(ctx, (*worker)->Worker(), workerID, start); !r) {
      // No retry here, because startOnWorker has already done its own retries and tried to take
      // the task from the worker. If the task was cancelled, the failure is expected and not
      // logged as an error.
      if (!isCancelledOrGone(taskID)) log.Error().Err(r.error()).Msg("failed to confirm task start on its worker");
      return done;
    }
    log.Debug().Msg("task start confirmed by its worker");
    return done;
  };
}

// Has three outcomes: an error when the shard's leader cannot be determined, an empty list when no
// worker fits now, or the candidates. The logger is passed by reference and gains the preferred
// host, so the caller's later lines carry it too.
Result<std::vector<WorkerRegistration>> taskService::getSuitableWorkers(
    const Context& ctx, const std::vector<WorkerRegistration>& workers, bool otherHostsAllowed,
    const tasks::TaskData& task, log::Logger& log) {
  // A task that is not tied to a shard has no preferred host, so every worker will do.
  if (!task.IsShardSpecific()) return workers;
  if (dbservers_ == nullptr) return Failure(New("cannot find shard master: no local cluster"));
  auto leader = dbservers_->GetShardMaster(ctx, task.Database, task.Collection, static_cast<int>(task.ShardIndex));
  if (!leader) return Failure(Wrap(leader.error(), "cannot find shard master"));
  const std::string hostName = leader->server.Endpoint.Hostname();
  const std::string& hostID = leader->server.HostID;
  log = log.With().Str("preferredHostID", hostID).Str("preferredHostName", hostName).Logger();

  std::vector<WorkerRegistration> selected;
  for (const auto& w : workers) {
    // Workers on the leader's host qualify with or without DB-server affinity; affinity matters
    // only for the choice of other hosts below.
    if (w.IsSameHost(hostName, hostID)) selected.push_back(w);
  }
  if (!selected.empty()) {
    std::vector<std::string> affinities, endpoints;
    for (const auto& w : selected) {
      if (w.IsDBServerAffinity()) affinities.push_back(w.DBServerAffinity);
      endpoints.push_back(w.Endpoint);
    }
    log.Info()
        .Strs("dbServerAffinities", std::move(affinities))
        .Strs("workerEndpoints", std::move(endpoints))
        .Msg("found suitable workers for the task");
    return selected;
  }
  // The list is empty at this point, which makes the caller try again until other hosts are
  // allowed.
  if (!otherHostsAllowed) return selected;

  PackageMetrics().taskAssignedToUnpreferredWorker->Inc();
  for (const auto& w : workers) {
    // Workers with affinity can only connect to their specific DB servers, so away from the
    // leader's host they are left out. If nobody else is there, the list stays empty and the
    // caller retries.
    if (!w.IsDBServerAffinity()) selected.push_back(w);
  }
  log.Info().Msg(selected.empty()
                     ? "No worker is found on preferred host. All workers can only connect to the specific DB servers"
                     : "No worker is found on preferred host. Forced to schedule on another host");
  return selected;
}

// A missing entry counts like a cancelled one, since in both cases the task must not be started
// any more.
bool taskService::isCancelledOrGone(const std::string& taskID) const {
  return registry_.Read([&taskID](const TaskRegistry& r) {
    auto it = r.Tasks.find(taskID);
    return it == r.Tasks.end() || it->second.Cancelled;
  });
}

// Records the assignment first and starts the task second. The order matters: startOnWorker
// refuses a task whose entry does not name this worker, so a start before the write would fail at
// once.
Result<void> taskService::assignTask(const Context& ctx, client::WorkerAPI& worker, const std::string& workerID,
                                     const client::StartTaskRequest& task) {
  auto assigned = updateEntry(ctx, [&](const TaskRegistry& registry) -> Result<TaskRegistry::ChangedEntry> {
    // Fails if another worker got the task in the meantime, so a pass working from an older copy
    // cannot take it over.
    auto changed = registry.AssignTask(task.ID, workerID, clock_->Now());
    if (!changed) return Failure(Wrap(changed.error(), "AssignTask failed"));
    return changed;
  });
  if (!assigned) return Failure(Wrap(assigned.error(), "updateRegistry failed"));
  if (auto started = startOnWorker(ctx, worker, workerID, task); !started) return started;

  // Reached only after the worker has accepted the task; a failed start has returned before this.
  assignmentUpdatesTrigger_.Fire();
  // The synchronization pass that registered an inventory task goes on
  // only once the task is placed, on a later pass, and nothing else wakes
  // it: the start of every synchronization would wait out the pass's idle
  // delay (one to ten minutes).
  if (!task.Task.IsShardSpecific()) notifyListener();
  return Ok();
}

// Asks the worker to start the task, with repeated tries for up to 60 s, and takes the assignment
// back if that fails. It expects the assignment to be recorded already. First assignments and the
// confirmation of inherited ones both go through here, so they fail in the same way.
Result<void> taskService::startOnWorker(const Context& ctx, client::WorkerAPI& worker, const std::string& workerID,
                                        const client::StartTaskRequest& task) {
  auto started = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        // A task cancelled or given to another worker meanwhile must not
        // start here: this worker would run it until its next validation of
        // the task list.
        if (isCancelledOrGone(task.ID)) {
          // A permanent error stops the retries at once instead of using up the rest of the 60 s.
          return Failure(retry::Permanent(Errorf("task '{}' was cancelled", task.ID)));
        }
        if (auto now = TasksByID(task.ID); now && now->Assignment.WorkerID != workerID) {
          return Failure(retry::Permanent(Errorf("task '{}' is no longer assigned to worker '{}'", task.ID, workerID)));
        }
        auto r = worker.StartTask(attempt, task);
        if (!r) return Failure(Wrap(r.error(), "StartTask failed"));
        return Ok();
      },
      kStartTaskTimeout);
  if (started) return Ok();

  // Clears the assignment only if it still names this worker. If a start on w1 fails while the
  // task has already moved to w2, w2 keeps it. The counter remains, so a task that is not
  // persistent then matches NeedsCleanup.
  auto taken = updateEntry(ctx, [&](const TaskRegistry& registry) -> Result<TaskRegistry::ChangedEntry> {
    return registry.UnassignTask(task.ID,
                                 [&workerID](const client::TaskAssignment& a) { return a.WorkerID == workerID; });
  });
  if (!taken) {
    // The start's error stays the cause and the registry's error is added as text, so neither is
    // lost.
    return Failure(Wrap(started.error(), fmt::format("updateRegistry failed: failed to remove task assignment from "
                                                     "worker: {}",
                                                     taken.error().Text())));
  }
  return Failure(Wrap(started.error(), "updateRegistry failed"));
}

// Compares the assignments with one snapshot of the registered worker IDs. If no worker is
// registered the set is empty, and every assignment that names a worker is taken away.
Result<void> taskService::unassignTasksWithInvalidWorkers(const Context& ctx) {
  const std::vector<std::string> ids = workerAPI_->WorkerIDs();
  const std::set<std::string> valid(ids.begin(), ids.end());
  auto unassigned = unassignTasksWhere(ctx, [&valid](const client::TaskAssignment& a) {
    // Leaves out tasks without a worker: the empty ID is not in the set either, so they would
    // otherwise match at every sweep and be counted as unassigned.
    return !a.WorkerID.empty() && !valid.contains(a.WorkerID);
  });
  if (!unassigned) return Failure(unassigned.error());
  if (*unassigned > 0) {
    tasksLog_.Warn().Int("unassigned", *unassigned).Msg("Removed task assignments for non-existing workers");
  }
  return Ok();
}

}  // namespace vivodareze::services::syncmaster
