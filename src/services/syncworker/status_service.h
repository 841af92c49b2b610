// The status service: the StatusAPI through which the task runners report
// the state of their shards to the masters of this data center.
//
// A routine report (made without a context, see below) only replaces the
// queued report of the same shard; the status loop sends everything queued
// every 5 s, one request per direction. A final report (made with a context)
// is sent at once and drops the queued routine report of its shard, so that
// an older report cannot reach the masters after it.
//
// "Without a context" is a context that can never end (Context::Background()
// and the values made from it): a report with neither a deadline nor a
// cancellation is queued. Any other context sends at once under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/client_rest.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncworker {

class StatusService final : public client::StatusAPI {
 public:
  void Initialize(logging::Service* logs, std::shared_ptr<client::API> master_client);

  Result<void> SendIncomingStatus(const Context& ctx,
                                  const client::SynchronizationShardStatusRequestEntry& entry) override;
  Result<void> SendOutgoingStatus(const Context& ctx,
                                  const client::SynchronizationShardStatusRequestEntry& entry) override;
  // Passes the request on to the masters at once.
  Result<void> UpdateSynchronizationStatus(const Context& ctx,
                                           const client::UpdateIncomingSynchronizationStatusRequest& request) override;

  // Sends the queued reports at once and then every 5 s until ctx ends; never fails.
  void RunStatusLoop(const Context& ctx);

  // "db:col:shard" and "remote:db:col:shard".
  static std::string IncomingKey(const client::SynchronizationShardStatusRequestEntry& e);
  static std::string OutgoingKey(const client::SynchronizationShardStatusRequestEntry& e);

 private:
  using Entries = std::map<std::string, client::SynchronizationShardStatusRequestEntry>;

  // One pass: takes both tables and sends them under one retry.
  void sendQueued(const Context& ctx);

  std::mutex mutex_;
  Entries incoming_entries_;
  Entries outgoing_entries_;
  log::Logger status_log_;
  std::shared_ptr<client::API> master_client_;
};

}  // namespace vivodareze::services::syncworker
