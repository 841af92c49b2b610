/*
 * Keeps a locked map from task ID to first sighting, which callers fill, prune and test for
 * overdue entries.
 */
#include "services/syncworker/missing_worker_list.h"

namespace vivodareze::services::syncworker {

void MissingWorkerList::AddMissingWorker(const std::string& task_id) {
  std::lock_guard lock(mu_);
  missing_.try_emplace(task_id, clock_.Now());
}

void MissingWorkerList::RemoveMissingWorker(const std::string& task_id) {
  std::lock_guard lock(mu_);
  missing_.erase(task_id);
}

size_t MissingWorkerList::Len() {
  std::lock_guard lock(mu_);
  return missing_.size();
}

std::pair<bool, std::string> MissingWorkerList::HasEntriesOlderThan(Duration d) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  for (const auto& [id, first_seen] : missing_) {
    // An entry exactly d old does not count yet. The walk is in ID order, so the answer need not
    // be the oldest entry.
    if (now - first_seen > d) return {true, id};
  }
  return {false, std::string()};
}

Result<void> MissingWorkerList::Filter(const std::function<Result<bool>(const std::string& task_id)>& remove) {
  // The predicate runs under mu_, so it must not call back into this list.
  std::lock_guard lock(mu_);
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto drop = remove(it->first);
    // Entries dropped before the error stay dropped.
    if (!drop) return Failure(drop.error());
    it = *drop ? missing_.erase(it) : std::next(it);
  }
  return Ok();
}

}  // namespace vivodareze::services::syncworker
