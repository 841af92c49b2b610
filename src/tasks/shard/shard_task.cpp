#include "tasks/shard/shard_task.h"

#include "platform/runtime/task_group.h"
#include "platform/runtime/thread.h"
#include "services/cluster/cluster.h"

namespace vivodareze::tasks::shard {

log::Logger ShardTaskLogger(const ShardTaskConfig& config) {
  const tasks::TaskData& t = config.TaskData;
  return config.Log.With()
      .Str("task", config.TaskID)
      .Str("control-ch", t.Channels.Control)
      .Str("data-ch", t.Channels.Data)
      .Str("db", t.Database)
      .Str("col", t.Collection)
      .Int("shard", t.ShardIndex)
      .Logger();
}

shardTask::shardTask(const ShardTaskConfig& config, ShardTaskDeps deps, bool sender, const Context& root)
    : log_(ShardTaskLogger(config)),
      task_(config.TaskData),
      sender_(sender),
      deps_(std::move(deps)),
      root_(WithCancel(root)) {
  loop_.remoteMQ = deps_.remoteMQ;
  loop_.channel = sender ? task_.Channels.Control : task_.Channels.Data;
  loop_.sender = sender;
  loop_.database = task_.Database;
  loop_.collection = task_.Collection;
  loop_.shardIndex = static_cast<uint64_t>(task_.ShardIndex);
  loop_.log = log_;
  reporter_.statusAPI = deps_.statusAPI;
  reporter_.outgoing = sender;
  reporter_.remoteID = task_.TargetID;
  reporter_.database = task_.Database;
  reporter_.collection = task_.Collection;
  reporter_.shardIndex = task_.ShardIndex;
}

shardTask::~shardTask() { root_.cancel(); }

Result<void> shardTask::CleanUp(const Context& ctx) { return reporter_.Send(ctx, machineStatus()); }

Result<void> shardTask::RenewTokens(const Context& ctx) { return deps_.remoteMQ->RenewTokens(ctx); }

void shardTask::Stop(bool wait_until_finished) {
  root_.cancel();
  if (wait_until_finished) finished_.Wait();
}

void shardTask::waitForCollectionEvents(const Context&, services::cluster::CollectionNoticeQueue&) {}

Result<void> shardTask::Run() {
  const auto shard_index = static_cast<uint16_t>(task_.ShardIndex);
  auto& registerer = *deps_.inventoryRegisterer;
  auto registration =
      registerer.Register(task_.Type.String(), task_.Database, task_.Collection, shard_index, sender_);
  if (!registration) {
    finished_.Set();
    return Failure(registration.error());
  }
  Defer done([&] {
    registerer.Unregister(task_.Type.String(), task_.Database, task_.Collection, shard_index);
    finished_.Set();
  });

  trigger::Trigger notifier;
  CancelScope child(WithCancel(root_.ctx));
  Result<void> result;
  {
    TaskGroup group(child.ctx());
    group.Go([&](const Context& ctx) -> Result<void> {
      runMachine(ctx, [&child] { child.Cancel(); }, notifier.Callback());
      return Ok();
    });
    group.Go([&](const Context& ctx) -> Result<void> {
      if (auto r = runSubscribeAndReceive(ctx, loop_, *this); !r) {
        return Failure(Wrap(r.error(), "runSubscribeAndReceive failed"));
      }
      return Ok();
    });
    if (sender_ && registration->collections) {
      group.Go(kWaitingStackBytes, [&](const Context& ctx) -> Result<void> {
        waitForCollectionEvents(ctx, *registration->collections);
        return Ok();
      });
    }
    group.Go(kWaitingStackBytes, [&](const Context& ctx) -> Result<void> {
      services::cluster::CreateShardMonitor(
          ctx, *registration->shards,
          [this](const Context& c, int index, const std::string& shard_id, const std::string& server_id,
                 services::cluster::DBServerClientPtr client) {
            return onShardChanged(c, index, shard_id, server_id, std::move(client));
          });
      return Ok();
    });
    group.Go(kWaitingStackBytes, [&](const Context& ctx) -> Result<void> {
      updateMasterStatus(ctx, notifier, [this] { return machineStatus(); }, reporter_);
      return Ok();
    });
    result = group.Wait();
  }
  child.Cancel();
  return result;
}

}  // namespace vivodareze::tasks::shard
