// The two sides of a running task: what a task runner offers the worker's
// task service (TaskWorker) and what the service offers the task
// (TaskController).
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::tasks {

// Parts that only clean up after a task.
class TaskCleaner {
 public:
  virtual ~TaskCleaner() = default;
  // The task's final work after it stopped (shard tasks send a last status).
  virtual Result<void> CleanUp(const Context& ctx) = 0;
};

class TaskWorker : public TaskCleaner {
 public:
  // Renews the tokens with which the task reads the other data center's queue.
  virtual Result<void> RenewTokens(const Context& ctx) = 0;
  // Runs the task until it is stopped or fails.
  virtual Result<void> Run() = 0;
  // Asks the task to stop; with wait_until_finished, returns after Run returned.
  virtual void Stop(bool wait_until_finished) = 0;
};

class TaskController {
 public:
  virtual ~TaskController() = default;
  // True when the task may run its initial synchronization now (it already
  // had a place, or one of the limited places is free).
  virtual bool AddTaskToInitialSyncQueue(const std::string& task_id) = 0;
  // The current time-out of task messages.
  virtual Duration GetMessageTimeout() = 0;
  // Gives the task's place back when its initial synchronization ends.
  virtual void RemoveTaskFromInitialSyncQueue(const std::string& task_id) = 0;
  // Asks the masters to reset the shard's synchronization after it moved.
  virtual Result<void> ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                                 int64_t shard_index) = 0;
  // Checks with the masters that the task is still registered.
  virtual Result<void> Validate(const Context& ctx, const std::string& task_id) = 0;
};

}  // namespace vivodareze::tasks
