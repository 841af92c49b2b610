// The status interface one task runner gets: the worker's status service,
// with the task's ID and this worker's ID written into every shard report.
// The masters apply a report only while the task is the shard's and runs on
// this worker; a task keeps its ID when they give it to another worker, so
// the two IDs together tell an old runner's report from the current one's.
#pragma once

#include <memory>
#include <string>

#include "client/internal_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncworker {

class TaskStatus final : public client::StatusAPI {
 public:
  TaskStatus(std::shared_ptr<client::StatusAPI> service, std::string task_id, std::string worker_id)
      : service_(std::move(service)), task_id_(std::move(task_id)), worker_id_(std::move(worker_id)) {}

  Result<void> SendIncomingStatus(const Context& ctx,
                                  const client::SynchronizationShardStatusRequestEntry& entry) override;
  Result<void> SendOutgoingStatus(const Context& ctx,
                                  const client::SynchronizationShardStatusRequestEntry& entry) override;
  Result<void> UpdateSynchronizationStatus(const Context& ctx,
                                           const client::UpdateIncomingSynchronizationStatusRequest& request) override;

 private:
  client::SynchronizationShardStatusRequestEntry stamped(client::SynchronizationShardStatusRequestEntry entry) const;

  std::shared_ptr<client::StatusAPI> service_;
  const std::string task_id_;
  const std::string worker_id_;
};

}  // namespace vivodareze::services::syncworker
