// The leader's record of its data center's tasks.
//
// Every task is one entry: its ID, what it does, its assignment to a worker
// and a cancelled flag. The registry lives in the agency under
// "taskRegistry" (read whole, written one sub-key at a time) and in memory,
// inside the task service, which guards it with its lock. The registry has
// neither lock nor agency access of its own: the operations that compute a
// change answer changed copies of entries and leave the registry alone, so
// that the task service can write the change first and apply it after.
//
// In memory only: the moment the clean-up first saw a task cancelled, and a
// cache from channel names to the IDs of the tasks that use them (cancelled
// ones included), kept in the order the tasks were recorded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/worker_registry.h"
#include "tasks/task_data.h"

namespace vivodareze::services::syncmaster {

inline constexpr const char* kTaskRegistryStructureVersion = "0.1";

struct TaskRegistryEntry {
  std::string ID;
  tasks::TaskData Task;
  // The zero time stamp and an empty worker ID while the task has no worker.
  client::TaskAssignment Assignment;
  bool Cancelled = false;
  // Not stored: when the clean-up first saw the task cancelled (zero: not yet).
  Time cancelledSeenAt{};

  static constexpr auto Fields() {
    using R = TaskRegistryEntry;
    return record::Table(record::MakeField("id", &R::ID), record::MakeField("task", &R::Task),
                         record::MakeField("assignment", &R::Assignment),
                         record::MakeField("cancelled", &R::Cancelled));
  }

  // Assigned at least once and not persistent: it is never assigned again.
  bool NeedsCleanup() const { return Assignment.Counter > 0 && !Task.Persistent; }
  client::TaskInfo ToTaskInfo() const { return client::TaskInfo{ID, Task, Assignment}; }
};

using TaskPredicate = std::function<bool(const TaskRegistryEntry&)>;

// The predicates with which every caller selects tasks; strings compare
// exactly.
struct taskPredicates {
  std::function<TaskPredicate(std::string collection)> ByCollection;
  std::function<TaskPredicate(std::string database)> ByDatabase;
  std::function<TaskPredicate(int64_t shardIndex)> ByShardIndex;
  std::function<TaskPredicate(std::string targetID)> ByTarget;
  std::function<TaskPredicate(tasks::TaskType type)> ByType;
  std::function<TaskPredicate(std::string workerID)> ByWorker;
  // No worker and not cancelled.
  TaskPredicate Unassigned;
  // No worker, not cancelled, and never assigned or persistent.
  TaskPredicate NeedsAssignment;
  // At `now`: no worker, not cancelled and the entry's NeedsCleanup; or
  // cancelled and first seen so more than 5 minutes before now.
  std::function<TaskPredicate(Time now)> NeedsCleanup;
};
extern const taskPredicates TaskPredicates;

// How long a cancelled task stays after the clean-up first saw it.
inline constexpr Duration kCancelledTaskLifetime = seconds(300);

struct TaskRegistry {
  std::string StructureVersion;
  std::map<std::string, TaskRegistryEntry> Tasks;
  // Written as nanoseconds; left out when 0.
  Duration MessageTimeout{};
  // Not stored: channel name -> task IDs; absent until SetDefaults builds it.
  std::optional<std::map<std::string, std::vector<std::string>>> channelCache;

  static constexpr auto Fields() {
    using R = TaskRegistry;
    return record::Table(record::MakeField("structureVersion", &R::StructureVersion),
                         record::MakeField("tasks", &R::Tasks),
                         record::MakeField("messageTimeout", &R::MessageTimeout, record::kOmitEmpty));
  }

  // ---- Computing a change (the registry is left unchanged) ----
  struct ChangedEntry {
    std::optional<TaskRegistryEntry> entry;
    bool changed = false;
  };
  // 404 "task '%s' not found" for an unknown ID; the error "task '%s' is
  // already assigned to worker '%s'" when another worker holds it.
  Result<ChangedEntry> AssignTask(const std::string& taskID, const std::string& workerID, Time now) const;
  // Clears worker and time, keeps the counter; nothing for an unknown ID or
  // when the precondition refuses the assignment.
  ChangedEntry UnassignTask(const std::string& taskID,
                            const std::function<bool(const client::TaskAssignment&)>& precondition = {}) const;
  std::vector<TaskRegistryEntry> UnassignTasks(
      const std::function<bool(const client::TaskAssignment&)>& precondition) const;
  ChangedEntry CancelTask(const std::string& taskID) const;

  // ---- Reading ----
  std::optional<client::TaskInfo> TasksByID(const std::string& taskID) const;
  std::vector<client::TaskInfo> AllTasks(const std::vector<TaskPredicate>& predicates = {}) const;
  std::vector<client::TaskInfo> TasksByChannel(const std::string& channel) const;
  bool IsTopicInUse(const std::string& topic) const;

  // ---- Changing ----
  // Message time-out 0 -> 1 h, below 5 min -> 5 min; builds an absent cache.
  void SetDefaults();
  void SaveTaskEntry(const TaskRegistryEntry& entry);
  void removeTask(const TaskRegistryEntry& entry);
  void saveToChannelCache(const TaskRegistryEntry& entry);
  void removeTaskFromCache(const TaskRegistryEntry& entry);
  // Stamps every cancelled task not seen cancelled before with now.
  void markCanceledTimestamp(Time now);

  // Orders the workers by the number of tasks assigned to each (cancelled
  // ones included), fewest first.
  void SortWorkersByAssignments(std::vector<WorkerRegistration>& workers) const;
};

// The message time-out a data center uses for a wanted value: 0 means 1 h,
// anything below 5 min means 5 min.
Duration NormalizeMessageTimeout(Duration d);

}  // namespace vivodareze::services::syncmaster
