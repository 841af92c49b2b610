// Test stand-ins for the peers of a shard state machine: a received message
// made as the peer's publisher would send it, and the worker's task service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/clock.h"
#include "tasks/statemachine/body.h"
#include "tasks/statemachine/header.h"
#include "tasks/task_worker.h"

namespace vivodareze::tasks::shard::testing {

// A control message as received: written by the envelope, numbered with
// counter, read back through its header.
tasks::statemachine::HeaderMessage ReceivedControlMessage(const std::string& sender, const std::string& action, int64_t state,
                                                   int64_t counter, std::shared_ptr<const tasks::statemachine::DataBuilder> body,
                                                   Time now);

// The worker's task service: a message time-out the test sets, and a
// validation that fails while the test says so.
class FakeTaskController final : public TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return Duration(timeout_ns_.load()); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Result<void> ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Result<void> Validate(const Context&, const std::string& task_id) override;

  void SetMessageTimeout(Duration d) { timeout_ns_ = d.count(); }
  void SetValidateError(Error err);
  int Validations() const { return validations_.load(); }

 private:
  std::atomic<int64_t> timeout_ns_{std::chrono::nanoseconds(std::chrono::seconds(3600)).count()};
  std::atomic<int> validations_{0};
  std::mutex mu_;
  Error validate_error_;
};

}  // namespace vivodareze::tasks::shard::testing
