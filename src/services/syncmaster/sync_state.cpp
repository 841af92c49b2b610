/*
 * Carries out the operations on the synchronization record: building shard keys, judging token
 * expiry, editing shards and targets, deriving a side's status and obtaining clients to the other
 * side. The incoming side and the outgoing targets use the same helpers for their shard maps but
 * derive their status by different rules. A worker's report goes into one shard through
 * UpdateStatus, which leaves the side's own status alone; that follows only when
 * UpdateStatusFromShardStates is called afterwards. Lookups treat an absent map as holding
 * nothing, and adding an entry creates the map.
 */
#include "services/syncmaster/sync_state.h"

#include <fmt/format.h>

namespace vivodareze::services::syncmaster {
namespace {

// Only the TLS part of the authentication is filled in; the rest keeps its defaults. The cache's
// error is wrapped, so callers see a text that starts with "GetClient failed".
Result<std::shared_ptr<client::API>> GetClient(client::Cacher& cacher, const client::Endpoint& endpoints,
                                               const tasks::TLSAuthentication& tls, bool fixed) {
  client::Authentication auth;
  auth.TLS = tls;
  auto c = cacher.GetClient(client::ExternalEndpoints(endpoints, fixed), auth, /*insecureSkipVerify=*/false);
  if (!c) return Failure(Wrap(c.error(), "GetClient failed"));
  return c;
}

// Both early states count, any other does not: a map with one "running" and one "failed" shard
// gives false.
bool SomeShardInitializing(const ShardsSynchronizationState& shards) {
  if (!shards) return false;
  for (const auto& [key, shard] : *shards) {
    if (shard.Status.value == "initial-sync" || shard.Status.value == "initializing") return true;
  }
  return false;
}

bool ShardsUseTopic(const ShardsSynchronizationState& shards, const std::string& topic) {
  if (!shards) return false;
  for (const auto& [key, shard] : *shards) {
    if (shard.IsTopicInUse(topic)) return true;
  }
  return false;
}

}  // namespace

// Update and removal rebuild the key from these three parts, so an entry must be added under
// exactly this form to be found again. "db", "c" and 2 give "db:c:2".
ShardKey MakeShardKey(const std::string& database, const std::string& collection, int64_t shardIndex) {
  return fmt::format("{}:{}:{}", database, collection, shardIndex);
}

// ---- Token expiry ------------------------------------------------------------

ClientTokenExpiration NewClientTokenExpiration(Time now, Duration ttl) {
  // Stores a point in time, not a duration. A ttl of zero gives a token that IsExpired already
  // rejects at the same now.
  return ClientTokenExpiration{Timestamp::FromTime(now + ttl)};
}

bool ClientTokenExpiration::ClientTokenRenewalNeeded(Time now) const {
  if (ClientTokenExpiresAt.IsZero()) return true;
  // The comparison is strict: with exactly two hours left no renewal is asked for, with 1 h 59 min
  // it is. A token already past its expiry gives a negative rest and so asks too.
  return ClientTokenExpiresAt.ToTime() - now < kClientTokenRenewalMargin;
}

bool ClientTokenExpiration::IsExpired(Time now) const {
  if (ClientTokenExpiresAt.IsZero()) return true;
  return ClientTokenExpiresAt.ToTime() <= now;
}

bool RemoteMessageQueueConfig::Equals(const RemoteMessageQueueConfig& other) const {
  return Expiration == other.Expiration && Config.Authentication == other.Config.Authentication &&
         Config.Endpoints.EqualsOrder(other.Config.Endpoints);
}

bool RemoteMessageQueueConfig::ClientTokenRenewalNeeded(Time now) const {
  // Without a token there is nothing to renew. This has to come before the expiry check, which
  // would answer true for an unknown expiry.
  if (Config.Authentication.Client.ClientToken.empty()) return false;
  return Expiration.ClientTokenRenewalNeeded(now);
}

// ---- Shards --------------------------------------------------------------------

bool ShardSynchronizationState::IsTopicInUse(const std::string& topic) const {
  return Channels.Data == topic || Channels.Control == topic;
}

// Compares the same fields that Fields() stores and leaves out Volatile, so a report that only
// moves the delay is no persistent change. A field newly added to Fields() needs a comparison here
// as well.
bool ShardSynchronizationState::IsPersistentChanged(const ShardSynchronizationState& other) const {
  return Status.value != other.Status.value || Reset != other.Reset || Channels.Control != other.Channels.Control ||
         Channels.Data != other.Channels.Data || ShardIndex != other.ShardIndex || Collection != other.Collection ||
         Database != other.Database;
}

// Joins the stored fields with the last worker report. Channels, Reset and InSyncAt are not passed
// on.
client::ShardSyncInfo ShardSynchronizationState::ClientStatus() const {
  return client::ShardSyncInfo{.Database = Database,
                               .Collection = Collection,
                               .ShardIndex = ShardIndex,
                               .Status = Status,
                               .StatusMessage = Volatile.StatusMessage,
                               .Delay = Volatile.Delay,
                               .LastMessage = Volatile.LastMessage,
                               .LastDataChange = Volatile.LastDataChange,
                               .LastShardMasterChange = Volatile.LastShardMasterChange,
                               .ShardMasterKnown = Volatile.ShardMasterKnown,
                               .InSync = Volatile.InSync};
}

// A worker's report applies to a shard that synchronizes; of a shard that
// still initializes only a failure counts. Times compare as stored, so the
// same instant in another zone is a change. The delay alone is replaced only
// when it moved by more than a tenth, so that the reports workers send every
// few seconds do not churn the state.
ShardStatusUpdate ShardSynchronizationState::UpdateStatus(const client::SynchronizationStatus& report) {
  ShardStatusUpdate out;
  // A shard in another state, such as "cancelling", keeps its status whatever a late report says.
  // A shard in "initializing" that is reported as "running" also stays as it is; only "failed"
  // gets through.
  const bool applies = Status.value == "running" || Status.value == "initial-sync" ||
                       (Status.value == "initializing" && report.Status.value == "failed");
  if (applies) {
    if (report.Status.value != Status.value) {
      Status = report.Status;
      out.statusChanged = true;
    }
    // One generic lambda serves the strings, times, flags and the optional InSyncAt. It raises
    // otherChanged only when the value really differs, so repeating the same report leaves both
    // flags false.
    auto replace = [&out](auto& stored, const auto& reported) {
      if (stored == reported) return;
      stored = reported;
      out.otherChanged = true;
    };
    replace(Volatile.StatusMessage, report.StatusMessage);
    replace(Volatile.LastMessage, report.LastMessage);
    replace(Volatile.LastDataChange, report.LastDataChange);
    replace(Volatile.LastShardMasterChange, report.LastShardMasterChange);
    replace(Volatile.ShardMasterKnown, report.ShardMasterKnown);
    replace(Volatile.InSync, report.InSync);
    replace(Volatile.InSyncAt, report.InSyncAt);
  }
  // Once something else has changed, the delay is taken over however little it moved. This step
  // also runs when the report did not apply above; then only a significant delay difference
  // changes the shard.
  if (out.Any()) {
    Volatile.Delay = report.Delay;
  } else if (client::IsSignificantDelayDiff(Volatile.Delay, report.Delay)) {
    Volatile.Delay = report.Delay;
    out.otherChanged = true;
  }
  return out;
}

ShardRemoval RemoveShard(ShardsSynchronizationState& shards, const std::string& database,
                         const std::string& collection, int64_t shardIndex) {
  // The key is built first, so the caller gets it even when nothing is deleted. Removing the last
  // shard leaves an empty map, not an absent one.
  ShardRemoval out{MakeShardKey(database, collection, shardIndex), false};
  if (shards) out.existed = shards->erase(out.key) > 0;
  return out;
}

bool UpdateShardState(ShardsSynchronizationState& shards, const std::string& database,
                      const std::string& collection, int64_t shardIndex, const FuncUpdateShardState& update) {
  if (!shards) return false;
  const ShardKey key = MakeShardKey(database, collection, shardIndex);
  auto it = shards->find(key);
  if (it == shards->end()) return false;
  // Without a callback the call is a plain test for existence.
  if (!update) return true;
  // The callback works on a copy, so if it throws, the stored shard is unchanged. It must not
  // remove this shard from the map, because the iterator is used again afterwards.
  ShardSynchronizationState copy = it->second;
  update(copy, key);
  // The copy goes back under the old key. A callback that changed database, collection or index
  // would leave the entry under a key that no longer matches CreateShardKey.
  it->second = std::move(copy);
  return true;
}

size_t ShardCount(const ShardsSynchronizationState& shards) { return shards ? shards->size() : 0; }

ShardMap ShardMapOf(const std::vector<ShardSynchronizationState>& shards) {
  ShardMap out;
  for (const auto& shard : shards) out.insert_or_assign(shard.CreateShardKey(), shard);
  return out;
}

// ---- The incoming synchronization ------------------------------------------------

void IncomingSynchronizationState::AddShardState(const ShardKey& key, const ShardSynchronizationState& shard) {
  // The first shard turns an absent map into a present one. An entry already under the key is
  // replaced whole, including its volatile report.
  if (!Shards) Shards.emplace();
  Shards->insert_or_assign(key, shard);
}

// Only database, collection and index of the argument matter; its status and channels need not
// match the stored shard.
ShardRemoval IncomingSynchronizationState::RemoveShardState(const ShardSynchronizationState& shard) {
  return RemoveShard(Shards, shard.Database, shard.Collection, shard.ShardIndex);
}

bool IncomingSynchronizationState::UpdateShardState(const std::string& database, const std::string& collection,
                                                    int64_t shardIndex, const FuncUpdateShardState& update) {
  // The namespace is needed: inside this member the bare name would find the member itself, which
  // hides the free function.
  return syncmaster::UpdateShardState(Shards, database, collection, shardIndex, update);
}

bool IncomingSynchronizationState::IsTopicInUse(const std::string& topic) const {
  return ShardsUseTopic(Shards, topic);
}

void IncomingSynchronizationState::UpdateStatusFromShardStates() {
  // Leaves other statuses alone, so shard states cannot overwrite "cancelling", "failed" or
  // "inactive".
  if (!Status.IsInitialSyncOrRunning()) return;
  // "running" tells the operator that the target follows the source: not
  // while a shard waits for its reset or its removal, nor while fewer shards
  // are held than the inventory task counted (a removed one is set up anew).
  const size_t count = ShardCount(Shards);
  // One running shard with a TotalShardsCount of 7 gives 1 >= 7, so the side stays in
  // "initial-sync"; with a total of 0 the same shard is enough for "running". The test for count >
  // 0 also ensures that Shards is present when the loop below dereferences it.
  bool all_running = count > 0 && static_cast<int64_t>(count) >= TotalShardsCount;
  if (all_running) {
    for (const auto& [key, shard] : *Shards) all_running = all_running && shard.Status.value == "running";
  }
  Status = all_running ? client::SyncStatusRunning : client::SyncStatusInitialSync;
}

// Fields are cleared one by one because assigning a fresh object would also wipe expiresAt. A
// field added to the struct needs its own line here. The shard map becomes absent, not empty.
void IncomingSynchronizationState::Reset() {
  Request = client::SynchronizationRequest{};
  Status = client::SyncStatusInactive;
  Cancellation.Reset();
  SourceChannelPrefix.clear();
  TargetChannelPrefix.clear();
  RemoteMQConfig = RemoteMessageQueueConfig{};
  Shards.reset();
  TotalShardsCount = 0;
}

Result<std::shared_ptr<client::API>> IncomingSynchronizationState::CreateMasterClient(client::Cacher& cacher,
                                                                                       bool fixed) const {
  return GetClient(cacher, Request.Source, Request.Authentication, fixed);
}

// Differs from CreateMasterClient in both inputs: endpoints and credentials come from
// RemoteMQConfig instead of Request, so it depends on that configuration having been filled in.
Result<std::shared_ptr<client::API>> IncomingSynchronizationState::CreateDirectMQClient(client::Cacher& cacher,
                                                                                         bool fixed) const {
  return GetClient(cacher, RemoteMQConfig.Config.Endpoints, RemoteMQConfig.Config.Authentication, fixed);
}

// ---- The outgoing targets ----------------------------------------------------------

void OutgoingSynchronizationState::AddShardState(const ShardKey& key, const ShardSynchronizationState& shard) {
  if (!Shards) Shards.emplace();
  Shards->insert_or_assign(key, shard);
}

ShardRemoval OutgoingSynchronizationState::RemoveShardState(const ShardSynchronizationState& shard) {
  return RemoveShard(Shards, shard.Database, shard.Collection, shard.ShardIndex);
}

bool OutgoingSynchronizationState::UpdateShardState(const std::string& database, const std::string& collection,
                                                    int64_t shardIndex, const FuncUpdateShardState& update) {
  return syncmaster::UpdateShardState(Shards, database, collection, shardIndex, update);
}

bool OutgoingSynchronizationState::IsTopicInUse(const std::string& topic) const {
  return Request.Channels.Inventory == topic || ShardsUseTopic(Shards, topic);
}

// Unlike the incoming side, there is no expected total here, and a failed shard does not hold the
// status back. One "running" and one "failed" shard give "running" here, but "initial-sync" on the
// incoming side.
void OutgoingSynchronizationState::UpdateStatusFromShardStates() {
  if (!Status.IsInitialSyncOrRunning()) return;
  Status = SomeShardInitializing(Shards) ? client::SyncStatusInitialSync : client::SyncStatusRunning;
}

bool OutgoingSynchronizationState::ClientTokenRenewalNeeded(Time now) const {
  // As for the incoming queue configuration, a missing token is ruled out first, since a new
  // target's unknown expiry would otherwise ask for renewal.
  if (Request.MessageQueueConfig.Authentication.Client.ClientToken.empty()) return false;
  return Expiration.ClientTokenRenewalNeeded(now);
}

Result<std::shared_ptr<client::API>> OutgoingSynchronizationState::CreateDirectMQClient(
    client::Cacher& cacher) const {
  return GetClient(cacher, Request.MessageQueueConfig.Endpoints, Request.MessageQueueConfig.Authentication, false);
}

// ---- The whole record --------------------------------------------------------------

OutgoingSynchronizationState SynchronizationState::AddTarget(const client::OutgoingSynchronizationRequest& request) {
  // A known ID wins over the new request: the stored target comes back and the request's other
  // contents are dropped. To change an existing target, use UpdateTarget.
  if (const auto* existing = FindTarget(request.ID)) return *existing;
  if (!Outgoing.Targets) Outgoing.Targets.emplace();
  OutgoingSynchronizationState target;
  target.Request = request.Clone();
  target.Status = client::SyncStatusInitializing;
  Outgoing.Targets->insert_or_assign(request.ID, target);
  // The caller receives a copy, so editing it does not change the record.
  return target;
}

bool SynchronizationState::RemoveTarget(const std::string& targetID) {
  // Removing the last target leaves an empty map, which is stored differently from an absent one.
  return Outgoing.Targets && Outgoing.Targets->erase(targetID) > 0;
}

bool SynchronizationState::UpdateTarget(const std::string& targetID, const FuncUpdateTarget& update) {
  if (!Outgoing.Targets) return false;
  auto it = Outgoing.Targets->find(targetID);
  if (it == Outgoing.Targets->end()) return false;
  if (!update) return true;
  // Works like UpdateShardState: the stored target changes only after the callback has returned,
  // and it stays under the old ID even if the callback altered Request.ID. The callback must not
  // remove the target.
  OutgoingSynchronizationState copy = it->second;
  update(copy);
  it->second = std::move(copy);
  return true;
}

// The pointer leads into the map, so it must not be used after that target is removed or the map
// is replaced. A copy of the state has its own targets, to which the pointer does not lead.
const OutgoingSynchronizationState* SynchronizationState::FindTarget(const std::string& targetID) const {
  if (!Outgoing.Targets) return nullptr;
  auto it = Outgoing.Targets->find(targetID);
  return it == Outgoing.Targets->end() ? nullptr : &it->second;
}

// The IDs come in string order, so "T10" stands before "T2". Since they are copies, a caller can
// remove targets while walking the list.
std::vector<std::string> SynchronizationState::TargetIDs() const {
  std::vector<std::string> out;
  if (Outgoing.Targets) {
    for (const auto& [id, target] : *Outgoing.Targets) out.push_back(id);
  }
  return out;
}

// Covers both directions, whatever the status of a side, shard or target.
bool SynchronizationState::IsTopicInUse(const std::string& topic) const {
  if (Incoming.IsTopicInUse(topic)) return true;
  if (!Outgoing.Targets) return false;
  for (const auto& [id, target] : *Outgoing.Targets) {
    if (target.IsTopicInUse(topic)) return true;
  }
  return false;
}

// One target with a barrier is enough, whatever that target's status.
bool SynchronizationState::HasActiveBarriers() const {
  if (!Outgoing.Targets) return false;
  for (const auto& [id, target] : *Outgoing.Targets) {
    if (target.ActiveBarrier) return true;
  }
  return false;
}

}  // namespace vivodareze::services::syncmaster
