// The task service as the synchronization loops see it, with workers that
// accept every task: a registered task is assigned to "worker-1" at once
// (unless assignment is held back), a cancelled one is stopped and removed.
// Every call is journaled: "register <type> <target> <db>:<col>:<index>
// data=<data> control=<control>", "cancel <type> <target> ...".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/task_registry.h"

namespace vivodareze::services::syncmaster::testing {

class AcceptingTasks final : public synchronizationTaskAPI {
 public:
  Result<std::string> RegisterTask(const Context& ctx, const tasks::TaskData& task) override;
  Result<void> CancelTask(const Context& ctx, const std::string& taskID) override;
  // Like the real service: 404 for an unknown (or empty) ID, else at once
  // when assigned.
  Result<void> WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) override;
  std::vector<client::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates) const override;

  // false: new tasks stay unassigned until AssignAll.
  void AutoAssign(bool on);
  void AssignAll();
  // Cancelling fails with an error (true) or succeeds (false).
  void FailCancel(bool fail);
  // Cancelled tasks are marked but stay listed until Forget (true).
  void KeepCancelled(bool keep);
  void ForgetCancelled();

  std::vector<std::string> Journal() const;
  // Journal entries starting with prefix.
  int Count(const std::string& prefix) const;
  std::vector<client::TaskInfo> All() const { return Tasks({}); }

 private:
  static std::string Describe(const tasks::TaskData& task);
  mutable std::mutex mu_;
  TaskRegistry registry_;
  std::vector<std::string> journal_;
  int next_ = 0;
  bool autoAssign_ = true;
  bool failCancel_ = false;
  bool keepCancelled_ = false;
};

}  // namespace vivodareze::services::syncmaster::testing
