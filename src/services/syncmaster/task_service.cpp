/*
 * Keeps the list of synchronization tasks in memory and in the agency, from loading it at start to
 * removing tasks that are cancelled, completed or due for cleanup. A change to a stored task is
 * built from a read-only view as agency key changes plus a commit step for the memory copy, and
 * goes through updateRegistry, so both copies move together. Initialize has to succeed before the
 * other methods are used, as it sets the agency, log, worker and clock pointers they rely on.
 * Registering a task fires a trigger that also wakes the cleanup loop, and removals tell the
 * listener so that it can go on.
 */
#include "services/syncmaster/task_service.h"

#include <algorithm>
#include <atomic>

#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/catching.h"
#include "platform/runtime/for_each_bounded.h"
#include "platform/runtime/loop_gauge.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/cluster/park.h"
#include "services/syncmaster/grace_context.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/random_id.h"
#include "services/syncmaster/registry_load.h"

namespace vivodareze::services::syncmaster {
namespace {

// Longest single wait in WaitUntilTaskAssigned before it looks at the task again; it is not a
// limit on the whole wait.
constexpr Duration kWaitForAssignment = seconds(10);
// Only a seed for the growing delay: the first cleanup pass does not park, and an empty first pass
// lifts 1 ms to the idle minimum of 100 ms.
constexpr Duration kCleanupFirstDelay = milliseconds(1);
constexpr Duration kCleanupIdleMin = milliseconds(100);
constexpr Duration kCleanupMax = seconds(5);
// Pause after a pass that found work, so that a backlog or a failed removal is taken up again
// quickly.
constexpr Duration kCleanupBusy = milliseconds(10);
// Removals of one pass that run at once: each is a few agency calls, and a
// pass after many tasks ended may select hundreds.
constexpr size_t kCleanupWorkers = 16;
// How long removals under way go on once the leadership has ended: a
// stopping process waits for them.
constexpr Duration kCleanupGrace = seconds(10);

quorvex::agency::Key TaskKey(const std::string& id) { return taskRegistryKeyTasks.CreateSubKey({id}); }

// Stores the whole entry under its own key, so changing one task does not rewrite the others. It
// only builds the change; nothing is written until updateRegistry gets it.
KeyChanges SetTask(const TaskRegistryEntry& entry) {
  return {quorvex::agency::NewKeySet(TaskKey(entry.ID), quorvex::BodyOf(entry), Duration(0))};
}

// Grows a delay by half and keeps it within the bounds. The product is a floating-point duration,
// hence the cast before the clamp: 100 ms gives 150 ms, while 4 s gives 6 s and is cut to a
// maximum of 5 s.
Duration Longer(Duration d, Duration min, Duration max) {
  return std::clamp(std::chrono::duration_cast<Duration>(d * 1.5), min, max);
}

}  // namespace

taskService::taskService() : registry_("updateAgencyTasksRegistry failed") {}

// Retries the read until it succeeds or agencyReadTimeout ends it. Each attempt fills its own
// registry and hands it over only when complete, so a failed attempt leaves nothing behind in the
// result.
Result<TaskRegistry> taskService::loadTaskRegistry(const Context& ctx) {
  TaskRegistry loaded;
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto got = LoadRegistry<TaskRegistry>(attempt, *agency_,
                                              {.key = taskRegistryKey,
                                               .counters = *PackageMetrics().taskStorage,
                                               .readFailed = "Failed to read task registry",
                                               .empty = "Read empty task registry",
                                               .valid = "Read valid task registry"},
                                              tasksLog_);
        if (!got) return Failure(got.error());
        // A read that finds no registry is not an error: it yields an empty one, which then gets
        // its defaults like a loaded one.
        TaskRegistry read = got->value_or(TaskRegistry{});
        read.SetDefaults();
        loaded = std::move(read);
        return Ok();
      },
      agencyReadTimeout);
  if (!r) return Failure(r.error());
  return loaded;
}

// The dependencies and the clock are kept as plain pointers, so they must outlive the service. The
// registry is configured before the load because the version write at the end already goes through
// it.
Result<void> taskService::Initialize(const Context& ctx, const TaskServiceDeps& deps) {
  tasksLog_ = deps.logs->MustGetLogger("master.tasks");
  agency_ = deps.agency;
  dbservers_ = deps.dbservers;
  getRemoteMessageQueueConfig_ = deps.getRemoteMessageQueueConfig;
  workerAPI_ = deps.workers;
  listenerAPI_ = deps.listener;
  clock_ = &ctx.clock();
  registry_.Configure(*agency_,
                      std::make_unique<sorveldb::AgencySaveNotify>(
                          PackageMetrics().taskStorage, "Failed to change task registry entry"),
                      tasksLog_);

  tasksLog_.Info().Msg("Loading existing task registry...");
  auto loaded = loadTaskRegistry(ctx);
  if (!loaded) return Failure(loaded.error());
  // Worked out before the registry is moved away in the next statement, after which loaded must
  // not be read.
  const bool current = loaded->StructureVersion == kTaskRegistryStructureVersion;
  registry_.Replace(std::move(*loaded));
  if (current) return Ok();
  // Only the version key is written here; the task entries stay as they were stored. If this write
  // fails, Initialize fails even though the loaded registry is already in place.
  auto written = updateRegistry(ctx, [](const TaskRegistry&) -> Result<Change> {
    return Change{{quorvex::agency::NewKeySet(taskRegistryKeyStructureVersion,
                                              quorvex::BodyOf(std::string(kTaskRegistryStructureVersion)),
                                              Duration(0))},
                  [](TaskRegistry& r) { r.StructureVersion = kTaskRegistryStructureVersion; }};
  });
  if (!written) return Failure(Wrap(written.error(), "failed to write structure version for task registry"));
  return Ok();
}

// The update function must not change the registry it is shown: it returns the keys to write and a
// commit that alters the memory copy. An error from it ends the update before any key is handed
// over, and an empty Change means there is nothing to do and counts as success.
Result<void> taskService::updateRegistry(const Context& ctx, const UpdateFunc& update) {
  return registry_.Update(ctx, [&update](const TaskRegistry& r) -> Result<FencedRegistry<TaskRegistry>::Change> {
    auto change = update(r);
    if (!change) return Failure(change.error());
    // Without key changes the commit step is not run.
    if (change->keys.empty()) return FencedRegistry<TaskRegistry>::Change{};
    return FencedRegistry<TaskRegistry>::Change{std::move(change->keys), std::move(change->commit)};
  });
}

// Shorthand for updates that touch a single entry: the caller returns the new entry and a changed
// flag, and an unset flag turns into an empty Change.
Result<void> taskService::updateEntry(const Context& ctx, const EntryUpdateFunc& update) {
  return updateRegistry(ctx, [&update](const TaskRegistry& registry) -> Result<Change> {
    auto changed = update(registry);
    if (!changed) return Failure(changed.error());
    if (!changed->changed) return Change{};
    // Copied because the commit runs after this lambda has returned, when the local result holding
    // the entry is gone.
    TaskRegistryEntry entry = *changed->entry;
    return Change{SetTask(entry), [entry](TaskRegistry& reg) { reg.Tasks[entry.ID] = entry; }};
  });
}

// The listener is optional. Callers notify it after their registry update has returned, not from
// inside it.
void taskService::notifyListener() {
  if (listenerAPI_ != nullptr) listenerAPI_->TasksCancelledOrStopped();
}

// Registering the same task data twice does not make a second task: an equal entry is written
// again with its cancel mark cleared, keeping its ID and its assignment. Only data without a match
// gets a new random ID.
Result<std::string> taskService::RegisterTask(const Context& ctx, const tasks::TaskData& task) {
  auto r = updateRegistry(ctx, [&task](const TaskRegistry& registry) -> Result<Change> {
    for (const auto& [id, e] : registry.Tasks) {
      if (!e.Task.Equals(task)) continue;
      TaskRegistryEntry revived = e;
      revived.Cancelled = false;
      return Change{SetTask(revived), [revived](TaskRegistry& reg) { reg.Tasks[revived.ID] = revived; }};
    }
    TaskRegistryEntry entry{.ID = NewRandomID(16), .Task = task};
    return Change{SetTask(entry), [entry](TaskRegistry& reg) { reg.SaveTaskEntry(entry); }};
  });
  if (!r) return Failure(r.error());
  // Fired only after the update succeeded, so a woken loop already finds the task in the registry.
  // A revived task fires it as well.
  assignmentTrigger_.Fire();
  return std::string();
}

// Repeats the lookup of the worker and the stop call until one attempt succeeds or
// workerStopTaskTimeout is over. A 404 from either step counts as success; other errors lead to
// another attempt.
Result<void> taskService::stopOnWorker(const Context& ctx, const std::string& taskID, const std::string& workerID,
                                       const log::Logger& log) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto worker = workerAPI_->WorkerClient(attempt, workerID);
        if (!worker) {
          // A worker that is no longer registered runs nothing of ours.
          if (client::IsStatusErrorWithCode(worker.error(), 404)) return Ok();
          return Failure(worker.error());
        }
        auto stopped = (*worker)->Worker().StopTask(attempt, taskID);
        // A worker that does not know the task is already in the wanted state, so trying again
        // would gain nothing.
        if (!stopped && client::IsStatusErrorWithCode(stopped.error(), 404)) {
          log.Warn().Msg("Task not found on worker");
          return Ok();
        }
        return stopped;
      },
      workerStopTaskTimeout);
}

// Works in three steps: mark the task cancelled, stop it on its worker, then delete the entry. The
// mark comes first so that a start still being retried sees it and is not pushed again. If the
// worker cannot be stopped, the error is returned and the entry stays in the registry, marked as
// cancelled.
Result<void> taskService::CancelTask(const Context& ctx, const std::string& taskID) {
  if (taskID.empty()) return Failure(WithMessage(client::BadRequestError, "missing id"));
  log::Logger log = tasksLog_.With().Str("task", taskID).Logger();
  log.Debug().Msg("cancelling task...");

  std::string workerID;
  auto cancelled = updateRegistry(ctx, [&](const TaskRegistry& registry) -> Result<Change> {
    auto changed = registry.CancelTask(taskID);
    if (!changed.changed) {
      return Failure(WithMessagef(client::NotFoundError, "unknown task with id '{}'", taskID));
    }
    // Taken from the same view of the registry that sets the mark, so the worker called below is
    // the one assigned at that moment. It stays empty for an unassigned task, and then no worker
    // is called.
    workerID = changed.entry->Assignment.WorkerID;
    TaskRegistryEntry entry = *changed.entry;
    return Change{SetTask(entry), [entry](TaskRegistry& reg) { reg.Tasks[entry.ID] = entry; }};
  });
  if (!cancelled) return cancelled;

  if (!workerID.empty()) {
    log = log.With().Str("worker", workerID).Logger();
    log.Debug().Msg("calling worker to cancel task");
    if (auto stopped = stopOnWorker(ctx, taskID, workerID, log); !stopped) {
      log.Error().Err(stopped.error()).Msg("Failed to cancel task in worker");
      return stopped;
    }
  }

  // Looks the task up afresh, since a completion report or the cleanup loop may have deleted it
  // during the worker call. Finding it gone is a success, and the listener is still told.
  auto removed = updateRegistry(ctx, [&taskID](const TaskRegistry& registry) -> Result<Change> {
    auto it = registry.Tasks.find(taskID);
    if (it == registry.Tasks.end()) return Change{};
    TaskRegistryEntry entry = it->second;
    return Change{{quorvex::agency::NewKeyDelete(TaskKey(taskID))},
                  [entry](TaskRegistry& reg) { reg.removeTask(entry); }};
  });
  if (!removed) return removed;
  notifyListener();
  return Ok();
}

// A persistent task that failed keeps its entry and only loses its worker, so it can be placed
// again; a persistent task that succeeded and a non-persistent one with either outcome are
// deleted. A report about an unknown task succeeds without a change, so a worker may repeat its
// report.
Result<void> taskService::TaskCompleted(const Context& ctx, const std::string& taskID,
                                        const client::TaskCompletedRequest& req) {
  log::Logger log = tasksLog_.With().Str("task", taskID).Logger();
  if (req.Error) {
    log.Error().Msg("Task has failed, removing/unassigning it");
  } else {
    log.Debug().Msg("task has been completed, removing it");
  }
  auto found = TasksByID(taskID);
  if (!found) {
    log.Debug().Msg("TaskCompleted of non-existing task");
    return Ok();
  }
  const bool keep = found->Task.Persistent && req.Error;
  auto r = updateRegistry(ctx, [&](const TaskRegistry& registry) -> Result<Change> {
    if (keep) {
      log.Info().Msg("Persistent task has failed, unassigning it");
      auto changed = registry.UnassignTask(taskID);
      if (!changed.changed) return Change{};
      TaskRegistryEntry entry = *changed.entry;
      return Change{SetTask(entry), [entry](TaskRegistry& reg) { reg.Tasks[entry.ID] = entry; }};
    }
    auto it = registry.Tasks.find(taskID);
    if (it == registry.Tasks.end()) return Change{};
    TaskRegistryEntry entry = it->second;
    return Change{{quorvex::agency::NewKeyDelete(TaskKey(taskID))},
                  [entry](TaskRegistry& reg) { reg.removeTask(entry); }};
  });
  if (!r) return r;
  notifyListener();
  return Ok();
}

// Has no time limit of its own: it ends when the task is assigned, when the task is gone, or when
// the context is done. The assignment is checked before the context, so an already assigned task
// gives success even under a finished context.
Result<void> taskService::WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) {
  while (true) {
    // Taken before the look, so that an assignment right after it still wakes the wait.
    Event assigned = assignmentUpdatesTrigger_.Done();
    auto task = TasksByID(taskID);
    if (!task) return Failure(WithMessagef(client::NotFoundError, "task '{}' not found", taskID));
    if (task->IsAssigned()) return Ok();
    ContextCase done(ctx);
    EventCase updated(assigned);
    TimerCase timer(ctx.clock(), kWaitForAssignment);
    // Inside a synchronization pass the loop is parked here: the assignment
    // loop or the clock wakes it.
    (void)ParkAny({&done, &updated, &timer});
    // Another case may have ended the wait, leaving the timer running. Which case it was does not
    // matter, since the next round looks at the task again.
    timer.Stop();
    if (ctx.IsDone()) return Failure(ctx.Err());
  }
}

// Puts the new entries of all matching tasks into one update, so three tasks on a lost worker
// become three key changes written together. The count is set in the commit: it stays 0 when
// nothing matched and tells only of assignments really taken back.
Result<int> taskService::unassignTasksWhere(
    const Context& ctx, const std::function<bool(const client::TaskAssignment&)>& precondition) {
  int count = 0;
  auto r = updateRegistry(ctx, [&](const TaskRegistry& registry) -> Result<Change> {
    auto entries = registry.UnassignTasks(precondition);
    Change change;
    for (const auto& e : entries) {
      auto keys = SetTask(e);
      change.keys.insert(change.keys.end(), keys.begin(), keys.end());
    }
    change.commit = [entries, &count](TaskRegistry& reg) {
      for (const auto& e : entries) reg.Tasks[e.ID] = e;
      count = static_cast<int>(entries.size());
    };
    return change;
  });
  if (!r) return Failure(Wrap(r.error(), "updateRegistry for UnassignTasks failed"));
  return count;
}

// An empty worker ID is how an unassigned task is marked, so it is refused here and not used as a
// match.
Result<void> taskService::RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) {
  if (workerID.empty()) return Failure(WithMessage(client::BadRequestError, "missing id"));
  auto r = unassignTasksWhere(ctx, [&workerID](const client::TaskAssignment& a) { return a.WorkerID == workerID; });
  if (!r) return Failure(r.error());
  return Ok();
}

Duration taskService::MessageTimeout() const {
  return registry_.Read([](const TaskRegistry& r) { return r.MessageTimeout; });
}

// The timeout is normalized before the comparison, so a value that normalizes to the present one
// causes no agency write.
Result<void> taskService::SetMessageTimeout(const Context& ctx, Duration timeout) {
  const Duration wanted = NormalizeMessageTimeout(timeout);
  return updateRegistry(ctx, [wanted](const TaskRegistry& registry) -> Result<Change> {
    if (registry.MessageTimeout == wanted) return Change{};
    // Stored as a bare tick count of Duration, so changing that type's unit would change the
    // meaning of values already stored.
    return Change{{quorvex::agency::NewKeySet(taskRegistryKeyMessageTimeout, quorvex::BodyOf(wanted.count()),
                                              Duration(0))},
                  [wanted](TaskRegistry& reg) { reg.MessageTimeout = wanted; }};
  });
}

// Answers with a snapshot that may be out of date as soon as it returns. Code that acts on it has
// to look the task up again inside its update, as cleanupTask does.
std::vector<client::TaskInfo> taskService::Tasks(const std::vector<TaskPredicate>& predicates) const {
  return registry_.Read([&predicates](const TaskRegistry& r) { return r.AllTasks(predicates); });
}

std::vector<client::TaskInfo> taskService::TasksByChannel(const std::string& channel) const {
  return registry_.Read([&channel](const TaskRegistry& r) { return r.TasksByChannel(channel); });
}

// Empty when the ID is unknown; TaskCompleted and WaitUntilTaskAssigned use this to notice a task
// that has been removed.
std::optional<client::TaskInfo> taskService::TasksByID(const std::string& taskID) const {
  return registry_.Read([&taskID](const TaskRegistry& r) { return r.TasksByID(taskID); });
}

bool taskService::IsTopicInUse(const std::string& topic) {
  return registry_.Read([&topic](const TaskRegistry& r) { return r.IsTopicInUse(topic); });
}

// Deletes the entry without calling a worker. The removed flag is set in the commit, so the
// listener hears only of a deletion made by this call and not of a task that was already gone.
Result<void> taskService::cleanupTask(const Context& ctx, const std::string& taskID) {
  if (taskID.empty()) return Failure(WithMessage(client::BadRequestError, "missing id"));
  bool removed = false;
  auto r = updateRegistry(ctx, [&](const TaskRegistry& registry) -> Result<Change> {
    auto it = registry.Tasks.find(taskID);
    if (it == registry.Tasks.end()) return Change{};
    TaskRegistryEntry entry = it->second;
    return Change{{quorvex::agency::NewKeyDelete(TaskKey(taskID))}, [entry, &removed](TaskRegistry& reg) {
                    reg.removeTask(entry);
                    removed = true;
                  }};
  });
  if (!r) return Failure(Wrap(r.error(), "updateRegistry for RemoveTask failed"));
  if (removed) notifyListener();
  return Ok();
}

void taskService::RunCleanupLoop(const Context& ctx) {
  GaugedLoop loop(ctx);
  // Added before the first pass, so a task registered while a pass is running can still wake the
  // park that follows. The deferred removal covers each way out of the loop.
  std::shared_ptr<trigger::Trigger> wake = assignmentTrigger_.Add();
  Defer leave([&] { assignmentTrigger_.Remove(wake); });
  Duration delay = kCleanupFirstDelay;
  bool first = true;
  std::atomic<int> failures{0};

  while (!ctx.IsDone()) {
    if (!first &&
        cluster::Park(loop, ctx, delay, wake.get()) == trigger::Action::ContextDone) {
      return;
    }
    first = false;
    // Remembers whether the previous pass had failures and clears the counter for this one. The
    // counter is atomic because removals running at the same time raise it.
    const int previousFailures = failures.exchange(0);
    const Time now = clock_->Now();
    // Cancelled entries are stamped before the selection, and both use the same time, so the check
    // for what needs cleanup sees a stamp no later than its own clock.
    registry_.Mutate([now](TaskRegistry& r) { r.markCanceledTimestamp(now); });
    auto selected = Tasks({TaskPredicates.NeedsCleanup(now)});
    if (selected.empty()) {
      // Idle passes drift apart: 100 ms, 150 ms, 225 ms and so on up to 5 s. A wake by the trigger
      // does not reset this; only a pass that finds work does.
      delay = Longer(delay, kCleanupIdleMin, kCleanupMax);
      continue;
    }
    // A removal once begun is carried to its end when the leadership ends,
    // as long as a stopping process waits; one not yet begun is left to the
    // next pass or leader.
    graceContext detached(ctx, kCleanupGrace);
    ForEachBounded(selected.size(), kCleanupWorkers, [&](size_t i) {
      // Tests the loop's own context and not the detached one: once the leadership has ended no
      // further removal begins, while those under way keep their grace time.
      if (ctx.IsDone()) return;
      const std::string& id = selected[i].ID;
      Result<void> r = Catching("cleanup", [&] { return cleanupTask(detached.ctx(), id); });
      if (!r) {
        tasksLog_.Error().Err(r.error()).Str("task", id).Msg("Failed to cleanup task");
        // The task stays in the registry, so a later pass can select it again.
        failures.fetch_add(1);
      }
    });
    // Slows down only when two passes in a row had failures. The first failing pass is followed by
    // 10 ms, the second by 15 ms, the third by 22.5 ms, up to 5 s; a pass without failures brings
    // it back to 10 ms.
    delay = previousFailures > 0 && failures.load() > 0 ? Longer(delay, kCleanupBusy, kCleanupMax) : kCleanupBusy;
  }
}

}  // namespace vivodareze::services::syncmaster
