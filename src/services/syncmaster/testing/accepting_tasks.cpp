/*
 * Stands in for the task service in tests, with a registry in memory and no agency or worker
 * behind it. Registrations and successful cancels go into a journal that tests read back, while
 * switches decide whether tasks get a worker at once and how a cancel ends. Each access to this
 * state takes the one lock, so tests may flip a switch while other threads make calls.
 */
#include "services/syncmaster/testing/accepting_tasks.h"

#include <fmt/format.h>

#include "client/status_error.h"

namespace vivodareze::services::syncmaster::testing {
namespace {
constexpr const char* kWorker = "worker-1";
}

// Journal lines are an action followed by this text, for example "cancel send-shard T db:col:7
// data=a control=b". The type comes first so that Count can select by action and type.
std::string AcceptingTasks::Describe(const tasks::TaskData& t) {
  return fmt::format("{} {} {}:{}:{} data={} control={}", t.Type.value, t.TargetID, t.Database, t.Collection,
                     t.ShardIndex, t.Channels.Data, t.Channels.Control);
}

// Does not look for equal data: each call takes a new id, so registering twice shows up as two
// journal lines. A next_ of 6 gives "task-0007". The answer is empty, as from taskService.
Result<std::string> AcceptingTasks::RegisterTask(const Context&, const tasks::TaskData& task) {
  std::lock_guard lock(mu_);
  TaskRegistryEntry entry{.ID = fmt::format("task-{:04}", ++next_), .Task = task};
  if (autoAssign_) {
    entry.Assignment.WorkerID = kWorker;
    entry.Assignment.Counter = 1;
  }
  registry_.SaveTaskEntry(entry);
  journal_.push_back("register " + Describe(task));
  return std::string();
}

Result<void> AcceptingTasks::CancelTask(const Context&, const std::string& taskID) {
  std::lock_guard lock(mu_);
  auto it = registry_.Tasks.find(taskID);
  if (it == registry_.Tasks.end()) return Failure(client::NewStatusError(404, "task not found"));
  // Comes before the journal and the flag, so a failed cancel leaves no trace in either.
  if (failCancel_) return Failure(New("worker did not stop the task"));
  journal_.push_back("cancel " + Describe(it->second.Task));
  if (keepCancelled_) {
    it->second.Cancelled = true;
  } else {
    // Copied, so that the argument does not refer into the map entry being removed.
    const TaskRegistryEntry entry = it->second;
    registry_.removeTask(entry);
  }
  return Ok();
}

// Never blocks: a task without a worker is an error at once.
Result<void> AcceptingTasks::WaitUntilTaskAssigned(const Context&, const std::string& taskID) {
  std::lock_guard lock(mu_);
  auto it = registry_.Tasks.find(taskID);
  if (it == registry_.Tasks.end()) return Failure(client::NewStatusError(404, "task not found"));
  if (it->second.Assignment.WorkerID.empty()) return Failure(New("not assigned"));
  return Ok();
}

std::vector<client::TaskInfo> AcceptingTasks::Tasks(const std::vector<TaskPredicate>& predicates) const {
  std::lock_guard lock(mu_);
  return registry_.AllTasks(predicates);
}

void AcceptingTasks::AutoAssign(bool on) {
  std::lock_guard lock(mu_);
  autoAssign_ = on;
}

void AcceptingTasks::AssignAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : registry_.Tasks) {
    // Tasks that have a worker keep it and their counter; only a new assignment raises the count.
    if (entry.Assignment.WorkerID.empty()) {
      entry.Assignment.WorkerID = kWorker;
      entry.Assignment.Counter += 1;
    }
  }
}

void AcceptingTasks::FailCancel(bool fail) {
  std::lock_guard lock(mu_);
  failCancel_ = fail;
}

void AcceptingTasks::KeepCancelled(bool keep) {
  std::lock_guard lock(mu_);
  keepCancelled_ = keep;
}

void AcceptingTasks::ForgetCancelled() {
  std::lock_guard lock(mu_);
  // Collected first, because removing entries while walking the map would invalidate the iterator.
  std::vector<TaskRegistryEntry> gone;
  for (const auto& [id, entry] : registry_.Tasks) {
    if (entry.Cancelled) gone.push_back(entry);
  }
  for (const auto& entry : gone) registry_.removeTask(entry);
}

std::vector<std::string> AcceptingTasks::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

int AcceptingTasks::Count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : journal_) n += e.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace vivodareze::services::syncmaster::testing
