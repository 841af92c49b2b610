/*
 * Holds at most one waiting report per shard key in two maps, one per direction, and sends what
 * waits from a single loop. The Send methods decide by their context whether a report goes into a
 * map or straight to the masters. They share the maps with the loop under mutex_, and the loop
 * swaps the maps out so that its own requests run without the lock. Initialize must come before
 * any sending, since every request goes through master_client_.
 */
#include "services/syncworker/status_service.h"

#include <vector>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"

namespace vivodareze::services::syncworker {

namespace {

constexpr Duration kStatusInterval = seconds(5);
constexpr Duration kStatusSendTimeout = seconds(120);  // each attempt half of it

// A context that can never end stands for "no context": the report is queued.
bool IsQueued(const Context& ctx) { return ctx.Done() == Event::Never(); }

std::vector<client::SynchronizationShardStatusRequestEntry> Values(
    const std::map<std::string, client::SynchronizationShardStatusRequestEntry>& m) {
  std::vector<client::SynchronizationShardStatusRequestEntry> out;
  out.reserve(m.size());
  for (const auto& [key, e] : m) out.push_back(e);
  return out;
}

}  // namespace

void StatusService::Initialize(logging::Service* logs, std::shared_ptr<client::API> master_client) {
  // Without a logging service the log is a default Logger; the tests run it that way.
  status_log_ = logs ? logs->MustGetLogger("worker.status") : log::Logger();
  master_client_ = std::move(master_client);
}

std::string StatusService::IncomingKey(const client::SynchronizationShardStatusRequestEntry& e) {
  return fmt::format("{}:{}:{}", e.Database, e.Collection, e.ShardIndex);
}

// The target belongs to the key because one source shard can report for several targets: shard 3
// of db/col gives "dc-a:db:col:3" and "dc-b:db:col:3", and neither replaces the other.
std::string StatusService::OutgoingKey(const client::SynchronizationShardStatusRequestEntry& e) {
  return fmt::format("{}:{}:{}:{}", e.RemoteID, e.Database, e.Collection, e.ShardIndex);
}

Result<void> StatusService::SendIncomingStatus(const Context& ctx,
                                               const client::SynchronizationShardStatusRequestEntry& entry) {
  std::string key = IncomingKey(entry);
  {
    std::lock_guard lock(mutex_);
    if (IsQueued(ctx)) {
      // Assignment and not emplace, so that the newest report wins.
      incoming_entries_[key] = entry;
      return Ok();
    }
    incoming_entries_.erase(key);
  }
  return master_client_->Master().SynchronizeShardStatus(ctx, {entry});
}

Result<void> StatusService::SendOutgoingStatus(const Context& ctx,
                                               const client::SynchronizationShardStatusRequestEntry& entry) {
  std::string key = OutgoingKey(entry);
  std::lock_guard lock(mutex_);
  if (IsQueued(ctx)) {
    outgoing_entries_[key] = entry;
    return Ok();
  }
  outgoing_entries_.erase(key);
  // Sent under the lock: no routine report of the shard can be queued and
  // swapped out for sending while the final one is on its way.
  return master_client_->Master().OutgoingSynchronizeShardStatus(ctx, {entry});
}

Result<void> StatusService::UpdateSynchronizationStatus(
    const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& request) {
  return master_client_->Master().UpdateIncomingSynchronizationStatus(ctx, request);
}

void StatusService::RunStatusLoop(const Context& ctx) {
  for (;;) {
    // Sending comes before waiting, so reports queued before the loop starts go out at once. When
    // ctx ends during the wait, the loop returns without another pass.
    sendQueued(ctx);
    if (trigger::WaitWithContext(ctx, kStatusInterval) == trigger::Action::ContextDone) return;
  }
}

void StatusService::sendQueued(const Context& ctx) {
  Entries incoming, outgoing;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves both maps empty, so runners can queue newer reports while this batch is on
    // its way.
    incoming.swap(incoming_entries_);
    outgoing.swap(outgoing_entries_);
  }
  if (incoming.empty() && outgoing.empty()) return;
  auto in = Values(incoming);
  auto out = Values(outgoing);
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        // Both directions share one attempt: if the outgoing request fails, the next attempt
        // repeats the incoming one too. An empty direction sends no request.
        if (!in.empty()) VZ_TRY(master_client_->Master().SynchronizeShardStatus(attempt, in));
        if (!out.empty()) VZ_TRY(master_client_->Master().OutgoingSynchronizeShardStatus(attempt, out));
        return Ok();
      },
      kStatusSendTimeout);
  // The batch is not queued again after a failure. A shard's state then reaches the masters with
  // its next report.
  if (!r) {
    logging::With(ctx, status_log_).Logger().Error().Err(r.error()).Msg(
        "Failed to send shard status entries to master");
  }
}

}  // namespace vivodareze::services::syncworker
