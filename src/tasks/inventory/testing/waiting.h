// Waiting in the inventory tasks' tests, and a fake of the worker's task
// service.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "tasks/task_worker.h"

namespace vivodareze::tasks::inventory::testing {

// Polls in real time, every 5 ms for up to 20 s, until done answers true.
bool Eventually(const std::function<bool()>& done);

// A task service whose message time-out the test sets; everything else
// succeeds.
class FakeController final : public tasks::TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return timeout.load(); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Result<void> ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Result<void> Validate(const Context&, const std::string&) override { return Ok(); }
  std::atomic<Duration> timeout{seconds(3600)};
};

}  // namespace vivodareze::tasks::inventory::testing
