#include "tasks/shard/shard_status.h"

#include "pkg/trigger/wait.h"
#include "tasks/shard/status_dedup.h"

namespace vivodareze::tasks::shard {

record::Timestamp StatusTime(Time t) { return t == Time{} ? record::Timestamp() : record::Timestamp::Local(t); }

client::SynchronizationShardStatusRequestEntry ShardStatusReporter::Entry(
    const client::SynchronizationStatus& status) const {
  client::SynchronizationShardStatusRequestEntry e;
  if (outgoing) e.RemoteID = remoteID;
  e.Database = database;
  e.Collection = collection;
  e.ShardIndex = shardIndex;
  e.Status = status;
  return e;
}

Result<void> ShardStatusReporter::Send(const Context& ctx, const client::SynchronizationStatus& status) const {
  if (outgoing) return statusAPI->SendOutgoingStatus(ctx, Entry(status));
  return statusAPI->SendIncomingStatus(ctx, Entry(status));
}

void updateMasterStatus(const Context& ctx, trigger::Trigger& notifier,
                        const std::function<client::SynchronizationStatus()>& status,
                        const ShardStatusReporter& reporter) {
  statusDedup dedup;
  // Entries are queued, not sent: a context that never ends, on the task's clock.
  const Context queued = Context::Background(ctx.clock());
  for (;;) {
    if (trigger::WaitWithContextAndTrigger(ctx, kStatusInterval, notifier) == trigger::Action::ContextDone) return;
    client::SynchronizationStatus current = status();
    const Time now = ctx.clock().Now();
    if (!dedup.MustSend(current, now)) continue;
    (void)reporter.Send(queued, current);
    dedup.Sent(current, now);
  }
}

}  // namespace vivodareze::tasks::shard
