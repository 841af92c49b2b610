/*
 * Wires the receive loop, the watches and the status job around a derived task's state machine,
 * and takes them down in a fixed order once the machine returns. Two contexts carry the stop:
 * root_ is cancelled from outside by Stop or the destructor, its child by the machine or by a
 * failed receive loop, and either one ends the run. finished_ links the two sides, as Stop can
 * wait on it until Run is done.
 */
#include "tasks/shard/shard_task.h"

#include "services/cluster/cluster.h"
#include "tasks/shard/channel_watch.h"
#include "tasks/shard/task_inbox.h"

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
  // The two tasks listen on opposite channels: requests reach the sender on control, while keys
  // and documents reach the receiver on data.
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

// Bypasses the status loop and its dedup, so the final status goes out even when it equals the
// last one queued.
Result<void> shardTask::CleanUp(const Context& ctx) { return reporter_.Send(ctx, machineStatus()); }

Result<void> shardTask::RenewTokens(const Context& ctx) { return deps_.remoteMQ->RenewTokens(ctx); }

void shardTask::Stop(bool wait_until_finished) {
  root_.cancel();
  // Must not be reached on Run's own thread, for instance from an inbox job: Run could then never
  // set finished_ and the wait would not end.
  if (wait_until_finished) finished_.Wait();
}

void shardTask::onCollectionNotice(const services::cluster::InventoryMonitorCollectionData&) {}

Result<void> shardTask::Run() {
  const auto shard_index = static_cast<uint16_t>(task_.ShardIndex);
  auto& registerer = *deps_.inventoryRegisterer;
  auto registration =
      registerer.Register(task_.Type.String(), task_.Database, task_.Collection, shard_index, sender_);
  if (!registration) {
    // Set by hand because the deferred cleanup below does not exist yet, and there is no
    // registration to undo.
    finished_.Set();
    return Failure(registration.error());
  }
  // Declared before the notifier, the child context and the inbox, so it runs after they are
  // destroyed. Unregistering comes first, so a caller back from Stop(true) finds the shard
  // unregistered.
  Defer done([&] {
    registerer.Unregister(task_.Type.String(), task_.Database, task_.Collection, shard_index);
    finished_.Set();
  });

  trigger::Trigger notifier;
  CancelScope child(WithCancel(root_.ctx));
  // Whatever enters the machine runs on this thread, between its steps.
  auto inbox = std::make_shared<taskInbox>([log = log_](const char* what) {
    log.Error().Str("error", what).Msg("a job of the task ended by an exception");
  });
  const Context ctx = WithInbox(child.ctx(), inbox);
  auto post = [inbox](std::function<void()> job) { return inbox->Post(std::move(job)); };

  Error loop_error;
  // A failed receive loop does not end Run directly: it keeps the error and cancels the child
  // context, which the machine runs under.
  auto receive = startSubscribeAndReceive(ctx, loop_, *this, [&](Error err) {
    loop_error = Wrap(err, "runSubscribeAndReceive failed");
    child.Cancel();
  });
  std::shared_ptr<channelWatch<services::cluster::InventoryMonitorCollectionData>> collections;
  if (sender_ && registration->collections) {
    collections = channelWatch<services::cluster::InventoryMonitorCollectionData>::Start(
        registration->collections, post,
        [this](services::cluster::InventoryMonitorCollectionData notice) { onCollectionNotice(notice); });
  }
  auto monitor = services::cluster::CreateShardMonitor(
      ctx,
      [this](const Context& c, int index, const std::string& shard_id, const std::string& server_id,
             services::cluster::DBServerClientPtr client) {
        return onShardChanged(c, index, shard_id, server_id, std::move(client));
      },
      post);
  // The handler holds the monitor by value, which keeps it alive for as long as the watch may
  // deliver a notice.
  auto shards = channelWatch<services::cluster::InventoryMonitorShardData>::Start(
      registration->shards, post,
      [monitor](services::cluster::InventoryMonitorShardData notice) { monitor->Notice(std::move(notice)); });
  auto status = updateMasterStatus(ctx.clock(), notifier, [this] { return machineStatus(); }, reporter_);

  runMachine(ctx, [&child] { child.Cancel(); }, notifier.Callback());

  // The machine may return without anyone having cancelled. What posts to the inbox is stopped
  // before the inbox closes, and the status job before the notifier it refers to goes out of
  // scope.
  child.Cancel();
  receive->Stop();
  shards->Stop();
  monitor->Stop();
  if (collections) collections->Stop();
  inbox->Close();
  status->Stop();
  if (loop_error) return Failure(loop_error);
  return Ok();
}

}  // namespace vivodareze::tasks::shard
