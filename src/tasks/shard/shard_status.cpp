/*
 * Builds the request entry for a shard's status and passes it to the outgoing or incoming call of
 * the status API, as the reporter's one flag decides. The status job repeats this: each pass takes
 * the current status, asks the dedup whether it has to go out, posts it through the same reporter
 * and records it as sent.
 */
#include "tasks/shard/shard_status.h"

#include "tasks/shard/status_dedup.h"

namespace vivodareze::tasks::shard {

record::Timestamp StatusTime(Time t) { return t == Time{} ? record::Timestamp() : record::Timestamp::Local(t); }

client::SynchronizationShardStatusRequestEntry ShardStatusReporter::Entry(
    const client::SynchronizationStatus& status) const {
  client::SynchronizationShardStatusRequestEntry e;
  // An incoming entry keeps its remote ID empty, even when the reporter was given one.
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

std::shared_ptr<timedJob> updateMasterStatus(Clock& clock, trigger::Trigger& notifier,
                                             std::function<client::SynchronizationStatus()> status,
                                             ShardStatusReporter reporter) {
  struct Loop {
    statusDedup dedup;
    std::function<client::SynchronizationStatus()> status;
    ShardStatusReporter reporter;
  };
  // On the heap because the dedup has to remember the last status from one pass to the next; the
  // job's callable shares ownership, so the state lives as long as that callable.
  auto loop = std::make_shared<Loop>(Loop{{}, std::move(status), std::move(reporter)});
  // Entries are queued, not sent: a context that never ends, on the task's clock.
  const Context queued = Context::Background(clock);
  return timedJob::Start(
      clock, kStatusInterval,
      [loop, queued, &clock]() -> std::optional<Duration> {
        client::SynchronizationStatus current = loop->status();
        // One reading of the clock serves both the decision and the record of it.
        const Time now = clock.Now();
        if (loop->dedup.MustSend(current, now)) {
          (void)loop->reporter.Send(queued, current);
          loop->dedup.Sent(current, now);
        }
        return kStatusInterval;
      },
      {}, &notifier);
}

}  // namespace vivodareze::tasks::shard
