// How a shard task reports its synchronization status to the worker's
// status service: the receiver as an incoming shard status, the sender as an
// outgoing one naming the target cluster as remote ID.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/internal_records.h"
#include "pkg/trigger/trigger.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/shard/timed_job.h"

namespace vivodareze::tasks::shard {

inline constexpr Duration kStatusInterval = std::chrono::seconds(30);

// A time of the status in the local zone; a time never set stays the zero
// stamp (readers show "-" for it), not the Unix epoch.
record::Timestamp StatusTime(Time t);

struct ShardStatusReporter {
  std::shared_ptr<client::StatusAPI> statusAPI;
  bool outgoing = false;
  std::string remoteID;  // outgoing only
  std::string database;
  std::string collection;
  int64_t shardIndex = 0;

  client::SynchronizationShardStatusRequestEntry Entry(const client::SynchronizationStatus& status) const;
  // A context that can never end queues the entry for the service's next
  // batch; any other sends it at once.
  Result<void> Send(const Context& ctx, const client::SynchronizationStatus& status) const;
};

// The status loop: every 30 s or when notified, takes the machine's status
// and queues it when it changed or was last sent a minute ago or more. It
// holds no thread: a timer and the notifier start each pass as a job on the
// shared executor, so `status` must not wait (for the machine's lock).
// Stop the job to end it; the notifier must outlive that.
std::shared_ptr<timedJob> updateMasterStatus(Clock& clock, trigger::Trigger& notifier,
                                             std::function<client::SynchronizationStatus()> status,
                                             ShardStatusReporter reporter);

}  // namespace vivodareze::tasks::shard
