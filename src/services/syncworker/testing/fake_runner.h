// Task runners for tests of the worker: each runs until it is stopped or the
// test finishes it, and counts its clean-ups and token renewals. The factory
// keeps every runner it made, so a test can reach the runner of a task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/syncworker/task_runner_factory.h"
#include "tasks/task_worker.h"

namespace vivodareze::services::syncworker::testing {

class FakeRunner : public tasks::TaskWorker {
 public:
  explicit FakeRunner(TaskRunnerInputs inputs) : inputs(std::move(inputs)) {}

  // Returns the result given to Finish, or the cancellation once stopped.
  Result<void> Run() override;
  void Stop(bool wait_until_finished) override;
  Result<void> CleanUp(const Context& ctx) override;
  Result<void> RenewTokens(const Context& ctx) override;

  // Makes Run return with r.
  void Finish(Result<void> r);

  const TaskRunnerInputs inputs;
  // Called by Run on its way out, on the runner's thread.
  std::function<void()> on_exit;
  Event started;
  Event returned;
  std::atomic<int> cleanups{0};
  std::atomic<int> renewals{0};
  std::atomic<bool> stopped{false};

 private:
  Event end_;
  std::mutex mu_;
  std::optional<Result<void>> result_;
};

class FakeRunners {
 public:
  // A factory whose four constructors make FakeRunners; `prepare` (when set)
  // sees each new runner before it is handed out.
  TaskRunnerFactory Factory(std::function<void(FakeRunner&)> prepare = {});
  // Every runner made, in order.
  std::vector<std::shared_ptr<FakeRunner>> All();
  // The last runner made for the task; null when none.
  std::shared_ptr<FakeRunner> For(const std::string& task_id);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeRunner>> made_;
};

}  // namespace vivodareze::services::syncworker::testing
