/*
 * Builds one sender or receiver task over recording fakes and drives its Run from a test. The
 * constructor fills the config and creates the task without running it; Start then launches Run
 * through std::async and keeps the future. Ended and Outcome read that future, so Start must come
 * first, and Ended has to precede Outcome, whose get() empties it.
 */
#include "tasks/shard/testing/shard_task_bed.h"

#include <fmt/format.h>

#include "tasks/shard/receive_shard_task.h"
#include "tasks/shard/send_shard_task.h"

namespace vivodareze::tasks::shard::testing {

ShardTaskBed::ShardTaskBed(bool sender, bool exclude_root_user) {
  config.TaskID = "task-7";
  config.TaskData.Type = sender ? tasks::TaskTypeSendShard : tasks::TaskTypeReceiveShard;
  config.TaskData.Channels = {"data-7", "ctl-7"};
  if (sender) config.TaskData.TargetID = "target-cluster";
  config.TaskData.Database = "shop";
  config.TaskData.Collection = "orders";
  config.TaskData.ShardIndex = 2;
  config.ExcludeRootUserSync = exclude_root_user;
  ShardTaskDeps deps{status, registerer, queue, &clock};
  incoming_ = sender ? "ctl-7" : "data-7";
  if (sender) {
    task = std::make_shared<sendShard>(config, deps, machine);
  } else {
    task = std::make_shared<receiveShard>(config, deps, machine);
  }
}

ShardTaskBed::~ShardTaskBed() {
  // Stop comes before the wait, which would otherwise last until Run returned by itself. The
  // future is invalid when Start was never called or Outcome has taken the result.
  task->Stop(false);
  if (run_.valid()) run_.wait();
}

void ShardTaskBed::Start() {
  run_ = std::async(std::launch::async, [this] { return task->Run(); });
}

bool ShardTaskBed::Ended() { return run_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

// Doubled braces are fmt escapes for literal ones; counter 5 yields "counter":5.
std::string ControlPingText(int64_t counter, std::string_view version) {
  return fmt::format(R"({{"version":"{}","ts":"2026-01-02T03:04:05Z","counter":{},"sender":"recv","sender-state":0,)"
                     R"("command":2001}})",
                     version, counter);
}

std::string DataPingText(int64_t counter, std::string_view version) {
  return fmt::format(R"({{"version":"{}","ts":"2026-01-02T03:04:05Z","counter":{},"sender":"send","sender-state":3,)"
                     R"("type":5998,"receiver":"recv"}})",
                     version, counter);
}

}  // namespace vivodareze::tasks::shard::testing
