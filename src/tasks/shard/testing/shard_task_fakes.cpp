/*
 * Fakes that stand around a shard task and keep what it does for a test to read back. The
 * registerer hands out notice queues and closes them on unregistering, the status service stores
 * each entry it is sent, and the machine turns calls into event texts, counters and message
 * numbers. The task calls in on its own threads while the test reads, so recorded lists are
 * guarded by a mutex and returned as copies. The machine's Run blocks until Finish or the end of
 * its context, and SetStatus reaches the task through the notify function that Run stored.
 */
#include "tasks/shard/testing/shard_task_fakes.h"

#include <fmt/format.h>

#include "tasks/shard/restorer.h"
#include "tasks/shard/task_inbox.h"

namespace vivodareze::tasks::shard::testing {

using services::cluster::CollectionNoticeQueue;
using services::cluster::InventoryMonitorRegistration;
using services::cluster::ShardNoticeQueue;

Result<InventoryMonitorRegistration> FakeRegisterer::Register(const std::string& task_type,
                                                              const std::string& database,
                                                              const std::string& collection, uint16_t shard_index,
                                                              bool collection_notices) {
  std::lock_guard lock(mu_);
  // One flag covers every shard: the arguments only fill the failure text, so a second Register
  // fails until Unregister, even for another shard.
  if (registered_) {
    return Failure(New(fmt::format("{} {}/{}/{} is already registered", task_type, database, collection,
                                   shard_index)));
  }
  registered_ = true;
  ++registrations_;
  // Fresh queues each time, because Unregister closes the previous pair.
  last_.shards = std::make_shared<ShardNoticeQueue>(1);
  last_.collections = collection_notices ? std::make_shared<CollectionNoticeQueue>(1) : nullptr;
  return last_;
}

void FakeRegisterer::Unregister(const std::string&, const std::string&, const std::string&, uint16_t) {
  std::lock_guard lock(mu_);
  // A repeated call is neither counted nor closes anything, and a call before the first Register
  // never reaches the queues, which are not set yet.
  if (!registered_) return;
  registered_ = false;
  ++unregistrations_;
  // Closed but kept in last_, so Last still returns these queues afterwards.
  last_.shards->Close();
  if (last_.collections) last_.collections->Close();
}

InventoryMonitorRegistration FakeRegisterer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}
int FakeRegisterer::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}
int FakeRegisterer::Unregistrations() const {
  std::lock_guard lock(mu_);
  return unregistrations_;
}
bool FakeRegisterer::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

namespace {
// Judged by the context alone, whatever the entry holds.
bool Queued(const Context& ctx) { return ctx.Done() == Event::Never(); }
}  // namespace

Result<void> RecordingStatus::SendIncomingStatus(const Context& ctx,
                                                 const client::SynchronizationShardStatusRequestEntry& e) {
  std::lock_guard lock(mu_);
  sent_.push_back({false, Queued(ctx), e});
  return Ok();
}

Result<void> RecordingStatus::SendOutgoingStatus(const Context& ctx,
                                                 const client::SynchronizationShardStatusRequestEntry& e) {
  std::lock_guard lock(mu_);
  sent_.push_back({true, Queued(ctx), e});
  return Ok();
}

std::vector<RecordingStatus::Sent> RecordingStatus::Entries() const {
  std::lock_guard lock(mu_);
  return sent_;
}

size_t RecordingStatus::Count() const {
  std::lock_guard lock(mu_);
  return sent_.size();
}

void RecordingMachine::record(std::string e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

void RecordingMachine::ChangeState(int64_t state, const std::vector<std::string>& reasons) {
  // Only the first reason is kept: state 7 with reasons "a" and "b" gives "state 7: a", and no
  // reasons give "state 7: ".
  record(fmt::format("state {}: {}", state, reasons.empty() ? std::string() : reasons.front()));
}

void RecordingMachine::OnCollectionIDChanged(const std::string& previous_id, const std::string& current_id) {
  record(fmt::format("collection id {} -> {}", previous_id, current_id));
}

void RecordingMachine::OnCollectionNotFound(Time) { record("collection not found"); }

// Called without mu_, which is why both counters are atomic.
void RecordingMachine::look(const Context& ctx) {
  ++contexts_;
  if (IsRootUserExcludedContext(ctx)) ++rootExcluded_;
}

Result<void> RecordingMachine::OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                              const std::string& server_id, std::shared_ptr<sorveldb::Client> leader) {
  look(ctx);
  // Same text as the other overload, so Events does not tell which one was called. A null leader
  // shows as a suffix, as in "shard 2 s1 on DB1 (no client)".
  record(fmt::format("shard {} {} on {}{}", shard_index, shard_id, server_id, leader ? "" : " (no client)"));
  return Ok();
}

Result<void> RecordingMachine::OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                              const std::string& server_id, std::shared_ptr<ShardLeader> leader) {
  look(ctx);
  record(fmt::format("shard {} {} on {}{}", shard_index, shard_id, server_id, leader ? "" : " (no client)"));
  return Ok();
}

void RecordingMachine::ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) {
  look(ctx);
  std::lock_guard lock(mu_);
  processed_.push_back(msg.Counter);
}

void RecordingMachine::Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) {
  look(ctx);
  Event finish;
  {
    std::lock_guard lock(mu_);
    notify_ = notify;
    finish = finish_;
  }
  // Set only after notify_ is stored, so a test that has seen Running() can call SetStatus and
  // have the notification delivered.
  running_ = true;
  EventCase f(finish);
  ContextCase done(ctx);
  // What the task hands the machine meanwhile runs here, as a machine's
  // step loop runs it between steps.
  Waitable* sources[] = {&f, &done};
  auto inbox = InboxOf(ctx);
  // Index 0 is the finish event, the first of the sources, and only it leads to cancel; when the
  // context ends, Run just returns. Without an inbox in the context it waits on the same two
  // sources directly.
  if ((inbox ? inbox->ServeUntil(sources) : WaitAny(sources)) == 0) cancel();
  {
    std::lock_guard lock(mu_);
    // From here on SetStatus only stores the status, as there is no run left to notify.
    notify_ = nullptr;
  }
  running_ = false;
}

client::SynchronizationStatus RecordingMachine::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

void RecordingMachine::SetStatus(client::SynchronizationStatus s) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
    notify = notify_;
  }
  // Called after mu_ is released, since a notify function that reads Status() would lock the same
  // non-recursive mutex again. The status is already replaced, so such a read sees the new one.
  if (notify) notify();
}

void RecordingMachine::Finish() { finish_.Fire(); }

std::vector<int64_t> RecordingMachine::Processed() const {
  std::lock_guard lock(mu_);
  return processed_;
}

std::vector<std::string> RecordingMachine::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace vivodareze::tasks::shard::testing
