/*
 * Forwards a runner's shard reports to the worker's status service after writing the task and
 * worker IDs into a copy of each, and passes synchronization status updates on unchanged.
 */
#include "services/syncworker/task_status.h"

namespace vivodareze::services::syncworker {

// Overwrites both IDs whatever the runner had set; taking the entry by value leaves the caller's
// report untouched.
client::SynchronizationShardStatusRequestEntry TaskStatus::stamped(
    client::SynchronizationShardStatusRequestEntry entry) const {
  entry.TaskID = task_id_;
  entry.WorkerID = worker_id_;
  return entry;
}

Result<void> TaskStatus::SendIncomingStatus(const Context& ctx,
                                            const client::SynchronizationShardStatusRequestEntry& entry) {
  return service_->SendIncomingStatus(ctx, stamped(entry));
}

Result<void> TaskStatus::SendOutgoingStatus(const Context& ctx,
                                            const client::SynchronizationShardStatusRequestEntry& entry) {
  return service_->SendOutgoingStatus(ctx, stamped(entry));
}

Result<void> TaskStatus::UpdateSynchronizationStatus(
    const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& request) {
  return service_->UpdateSynchronizationStatus(ctx, request);
}

}  // namespace vivodareze::services::syncworker
