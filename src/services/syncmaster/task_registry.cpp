/*
 * Answers queries about the registered tasks and prepares changes to them. AssignTask,
 * UnassignTask and CancelTask are const: they return an edited copy and leave Tasks alone until an
 * entry is stored with SaveTaskEntry. Beside Tasks, channelCache maps channel names to task IDs;
 * saving and removing update both, and topic lookups read the cache. SetDefaults builds it from
 * the tasks present, so on a filled registry it must run before those lookups and before the first
 * save.
 */
#include "services/syncmaster/task_registry.h"

#include <algorithm>

#include "client/status_error.h"

namespace vivodareze::services::syncmaster {
namespace {

// Empty names are left out, as otherwise tasks without channels would be listed together under an
// empty name.
std::vector<std::string> ChannelNames(const TaskRegistryEntry& entry) {
  std::vector<std::string> names;
  for (const std::string* name : {&entry.Task.Channels.Data, &entry.Task.Channels.Control}) {
    if (!name->empty()) names.push_back(*name);
  }
  return names;
}

}  // namespace

// Most members are factories whose result captures its argument by value, so it can outlive the
// caller's variable. Unassigned and NeedsAssignment are predicates themselves and are passed
// without a call.
const taskPredicates TaskPredicates{
    .ByCollection = [](std::string c) -> TaskPredicate {
      return [c](const TaskRegistryEntry& e) { return e.Task.Collection == c; };
    },
    .ByDatabase = [](std::string d) -> TaskPredicate {
      return [d](const TaskRegistryEntry& e) { return e.Task.Database == d; };
    },
    .ByShardIndex = [](int64_t i) -> TaskPredicate {
      return [i](const TaskRegistryEntry& e) { return e.Task.ShardIndex == i; };
    },
    .ByTarget = [](std::string t) -> TaskPredicate {
      return [t](const TaskRegistryEntry& e) { return e.Task.TargetID == t; };
    },
    .ByType = [](tasks::TaskType t) -> TaskPredicate {
      return [t](const TaskRegistryEntry& e) { return e.Task.Type == t; };
    },
    .ByWorker = [](std::string w) -> TaskPredicate {
      return [w](const TaskRegistryEntry& e) { return e.Assignment.WorkerID == w; };
    },
    .Unassigned = [](const TaskRegistryEntry& e) { return e.Assignment.WorkerID.empty() && !e.Cancelled; },
    .NeedsAssignment =
        [](const TaskRegistryEntry& e) { return e.Assignment.WorkerID.empty() && !e.Cancelled && !e.NeedsCleanup(); },
    .NeedsCleanup = [](Time now) -> TaskPredicate {
      // The time is fixed when the predicate is made; a later check needs a new one.
      return [now](const TaskRegistryEntry& e) {
        if (e.Assignment.WorkerID.empty() && !e.Cancelled && e.NeedsCleanup()) return true;
        // A zero cancelledSeenAt means markCanceledTimestamp has not stamped the task yet. Without
        // that test, the time since zero would look longer than the lifetime and the task would
        // qualify at once.
        return e.Cancelled && e.cancelledSeenAt != Time{} && now - e.cancelledSeenAt > kCancelledTaskLifetime;
      };
    },
};

// Zero means unset and becomes one hour; other values are raised to at least five minutes. So 0
// gives 1 h, 2 min gives 5 min and 10 min stays.
Duration NormalizeMessageTimeout(Duration d) {
  if (d == Duration(0)) return hours(1);
  return std::max<Duration>(d, minutes(5));
}

Result<TaskRegistry::ChangedEntry> TaskRegistry::AssignTask(const std::string& taskID, const std::string& workerID,
                                                           Time now) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) return Failure(WithMessagef(client::NotFoundError, "task '{}' not found", taskID));
  const TaskRegistryEntry& current = it->second;
  // Repeating an assignment to the same worker succeeds with an empty result, so CreatedAt and
  // Counter stay as they are.
  if (current.Assignment.WorkerID == workerID) return ChangedEntry{};
  if (!current.Assignment.WorkerID.empty()) {
    return Failure(Errorf("task '{}' is already assigned to worker '{}'", taskID, current.Assignment.WorkerID));
  }
  TaskRegistryEntry entry = current;
  entry.Assignment.WorkerID = workerID;
  entry.Assignment.CreatedAt = record::Timestamp::FromTime(now);
  // UnassignTask does not reset the counter, so assigning, unassigning and assigning again, with
  // each result saved, raises it by two.
  entry.Assignment.Counter++;
  return ChangedEntry{std::move(entry), true};
}

TaskRegistry::ChangedEntry TaskRegistry::UnassignTask(
    const std::string& taskID, const std::function<bool(const client::TaskAssignment&)>& precondition) const {
  auto it = Tasks.find(taskID);
  // An unknown task and a refused precondition give the same empty result. A null precondition
  // accepts the task.
  if (it == Tasks.end() || (precondition && !precondition(it->second.Assignment))) return {};
  TaskRegistryEntry entry = it->second;
  entry.Assignment.WorkerID.clear();
  entry.Assignment.CreatedAt = record::Timestamp();
  return ChangedEntry{std::move(entry), true};
}

std::vector<TaskRegistryEntry> TaskRegistry::UnassignTasks(
    const std::function<bool(const client::TaskAssignment&)>& precondition) const {
  std::vector<TaskRegistryEntry> out;
  for (const auto& [id, e] : Tasks) {
    if (auto changed = UnassignTask(id, precondition); changed.changed) out.push_back(std::move(*changed.entry));
  }
  return out;
}

// Sets only the flag; the worker stays assigned, and the time for cleanup is stamped later by
// markCanceledTimestamp.
TaskRegistry::ChangedEntry TaskRegistry::CancelTask(const std::string& taskID) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) return {};
  TaskRegistryEntry entry = it->second;
  entry.Cancelled = true;
  return ChangedEntry{std::move(entry), true};
}

std::optional<client::TaskInfo> TaskRegistry::TasksByID(const std::string& taskID) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) return std::nullopt;
  return it->second.ToTaskInfo();
}

std::vector<client::TaskInfo> TaskRegistry::AllTasks(const std::vector<TaskPredicate>& predicates) const {
  std::vector<client::TaskInfo> out;
  for (const auto& [id, e] : Tasks) {
    // Predicates combine with AND, and an empty list matches every task.
    if (std::all_of(predicates.begin(), predicates.end(), [&e](const TaskPredicate& p) { return p(e); })) {
      out.push_back(e.ToTaskInfo());
    }
  }
  return out;
}

std::vector<client::TaskInfo> TaskRegistry::TasksByChannel(const std::string& channel) const {
  std::vector<client::TaskInfo> out;
  if (!channelCache) return out;
  auto it = channelCache->find(channel);
  if (it == channelCache->end()) return out;
  for (const auto& id : it->second) {
    if (auto t = Tasks.find(id); t != Tasks.end()) out.push_back(t->second.ToTaskInfo());
  }
  return out;
}

bool TaskRegistry::IsTopicInUse(const std::string& topic) const {
  return channelCache && channelCache->contains(topic);
}

void TaskRegistry::SetDefaults() {
  MessageTimeout = NormalizeMessageTimeout(MessageTimeout);
  // An existing cache is kept as it is, even if it was started by a save and holds only that task.
  if (!channelCache) {
    channelCache.emplace();
    for (const auto& [id, e] : Tasks) saveToChannelCache(e);
  }
}

void TaskRegistry::SaveTaskEntry(const TaskRegistryEntry& entry) {
  Tasks[entry.ID] = entry;
  saveToChannelCache(entry);
}

void TaskRegistry::removeTask(const TaskRegistryEntry& entry) {
  removeTaskFromCache(entry);
  Tasks.erase(entry.ID);
}

void TaskRegistry::saveToChannelCache(const TaskRegistryEntry& entry) {
  if (!channelCache) channelCache.emplace();
  for (const auto& name : ChannelNames(entry)) {
    auto& ids = (*channelCache)[name];
    // The ID is added once per name, also when a task is saved again or uses one name for both
    // channels.
    if (std::find(ids.begin(), ids.end(), entry.ID) == ids.end()) ids.push_back(entry.ID);
  }
}

void TaskRegistry::removeTaskFromCache(const TaskRegistryEntry& entry) {
  if (!channelCache) return;
  for (const auto& name : ChannelNames(entry)) {
    auto it = channelCache->find(name);
    if (it == channelCache->end()) continue;
    std::erase(it->second, entry.ID);
    // Emptied lists must go, because IsTopicInUse checks only whether the name is present.
    if (it->second.empty()) channelCache->erase(it);
  }
}

void TaskRegistry::markCanceledTimestamp(Time now) {
  for (auto& [id, e] : Tasks) {
    // Only the first sighting is stamped, so repeated calls do not restart the lifetime.
    if (e.Cancelled && e.cancelledSeenAt == Time{}) e.cancelledSeenAt = now;
  }
}

// Puts the workers with the fewest tasks first: loads of 2, 0 and 1 come out as 0, 1, 2. Cancelled
// tasks still count while a worker is set, and the order among equal loads is unspecified.
void TaskRegistry::SortWorkersByAssignments(std::vector<WorkerRegistration>& workers) const {
  std::map<std::string, int> counts;
  for (const auto& [id, e] : Tasks) {
    if (!e.Assignment.WorkerID.empty()) counts[e.Assignment.WorkerID]++;
  }
  auto count = [&counts](const WorkerRegistration& w) {
    auto it = counts.find(w.ID);
    return it == counts.end() ? 0 : it->second;
  };
  std::sort(workers.begin(), workers.end(),
            [&count](const WorkerRegistration& a, const WorkerRegistration& b) {
              return count(a) < count(b);
            });
}

}  // namespace vivodareze::services::syncmaster
