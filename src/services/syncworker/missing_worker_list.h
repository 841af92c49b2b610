// The tasks that the master assigns to this worker but for which it runs no
// runner, each with the time it was first seen so. The validation loop ends
// the worker when one stays missing too long.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncworker {

class MissingWorkerList {
 public:
  explicit MissingWorkerList(Clock& clock) : clock_(clock) {}

  // Records the current time unless the task is listed (the first sighting stays).
  void AddMissingWorker(const std::string& task_id);
  void RemoveMissingWorker(const std::string& task_id);
  size_t Len();
  // True and one listed task first seen more than d ago.
  std::pair<bool, std::string> HasEntriesOlderThan(Duration d);
  // Asks the predicate for every listed task; true drops the entry. An error
  // ends the walk and is answered.
  Result<void> Filter(const std::function<Result<bool>(const std::string& task_id)>& remove);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Time> missing_;
};

}  // namespace vivodareze::services::syncworker
