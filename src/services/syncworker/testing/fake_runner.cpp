/*
 * Lets a test decide when and how each task runner ends. Run blocks on end_, which either Stop or
 * Finish fires, and marks its progress through the started and returned events. The factory's
 * lambda records runners in the FakeRunners object through this, so that object must outlive its
 * factories.
 */
#include "services/syncworker/testing/fake_runner.h"

#include "platform/runtime/context.h"

namespace vivodareze::services::syncworker::testing {

Result<void> FakeRunner::Run() {
  started.Fire();
  end_.Wait();
  Result<void> r = Failure(ErrCanceled);
  {
    std::lock_guard lock(mu_);
    if (result_) r = *result_;
  }
  if (on_exit) on_exit();
  returned.Fire();
  return r;
}

void FakeRunner::Stop(bool wait_until_finished) {
  stopped.store(true);
  end_.Fire();
  // returned fires only at the end of Run, so waiting on a runner that never started would block
  // forever.
  if (wait_until_finished && started.Fired()) returned.Wait();
}

Result<void> FakeRunner::CleanUp(const Context&) {
  cleanups.fetch_add(1);
  return Ok();
}

Result<void> FakeRunner::RenewTokens(const Context&) {
  renewals.fetch_add(1);
  return Ok();
}

void FakeRunner::Finish(Result<void> r) {
  {
    // The result is stored before end_ fires; otherwise Run could wake first and report
    // ErrCanceled.
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  end_.Fire();
}

TaskRunnerFactory FakeRunners::Factory(std::function<void(FakeRunner&)> prepare) {
  TaskRunnerConstructor make = [this, prepare](const TaskRunnerInputs& in)
      -> Result<std::shared_ptr<tasks::TaskWorker>> {
    auto r = std::make_shared<FakeRunner>(in);
    // Runs before mu_ is taken, so prepare may call All or For, though neither holds this runner
    // yet.
    if (prepare) prepare(*r);
    std::lock_guard lock(mu_);
    made_.push_back(r);
    return std::shared_ptr<tasks::TaskWorker>(r);
  };
  return TaskRunnerFactory{make, make, make, make};
}

std::vector<std::shared_ptr<FakeRunner>> FakeRunners::All() {
  std::lock_guard lock(mu_);
  return made_;
}

std::shared_ptr<FakeRunner> FakeRunners::For(const std::string& task_id) {
  std::lock_guard lock(mu_);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if ((*it)->inputs.TaskID == task_id) return *it;
  }
  return nullptr;
}

}  // namespace vivodareze::services::syncworker::testing
