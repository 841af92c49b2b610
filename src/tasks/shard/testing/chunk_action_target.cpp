/*
 * Sets up the receiving side of a shard for tests and lets them see what was written there.
 * EmulatedTarget starts the cluster and reads its stored documents directly, TargetHost stands in
 * for the receive machine on one shard of it, and RecordingRestorer, handed to the host through
 * SetRestorer, notes each write before passing it on. RunAdvancing drives retries in manual time,
 * and ReceivedDataMessages makes the messages to feed in. A TargetHost keeps a reference to its
 * EmulatedTarget, which must outlive it.
 */
#include "tasks/shard/testing/chunk_action_target.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/sorveldb/restorer.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/shard/restorer.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard::testing {
namespace {

namespace sdb = ::vivodareze::sorveldb;

// Not empty, so that the writer of "_analyzers" would be chosen by version.
constexpr const char* kTargetVersion = "3.11.4";

Result<void> TargetOk2xx(const emulator::Reply& r) {
  if (r.status >= 300) return Failure(Errorf("emulator answered {}: {}", r.status, r.body));
  return Ok();
}

Result<void> SetTargetFaults(emulator::Cluster& cluster, emulator::Role role, const std::string& prefix, int status) {
  emulator::Faults faults;
  faults.status_prefix = prefix;
  faults.prefix_status = status;
  if (status == 0) faults = {};
  for (const auto& server : cluster.servers()) {
    if (server.role != role) continue;
    if (auto set = cluster.SetFaults(server.id, faults); !set) return Failure(set.error());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<EmulatedTarget>> EmulatedTarget::Start(Options options) {
  std::unique_ptr<EmulatedTarget> t(new EmulatedTarget(std::move(options)));
  // The cluster and the database as the source's bed makes them; the
  // collection under test is made here, with its number of shards.
  EmulatedSource::Options o;
  o.dbservers = t->options_.dbservers;
  o.database = t->options_.database;
  // The source's bed gets another collection name, such as orders_seed for orders, which leaves
  // the name itself free for the collection created below.
  o.collection = t->options_.collection + "_seed";
  auto cluster = EmulatedSource::Start(o, RealClock());
  if (!cluster) return Failure(cluster.error());
  t->cluster_ = std::move(*cluster);
  auto coordinator = t->cluster_->ServerClient(t->cluster_->CoordinatorID());
  if (!coordinator) return Failure(coordinator.error());
  t->coordinator_ = *coordinator;
  VZ_TRY(TargetOk2xx(t->cluster().data().CreateCollection(
      t->options_.database,
      fmt::format(R"({{"name":"{}","numberOfShards":{}}})", t->options_.collection, t->options_.shards), false)));
  return t;
}

EmulatedTarget::~EmulatedTarget() = default;

std::vector<std::string> EmulatedTarget::Shards() {
  auto shards = cluster().data().ShardsOf(options_.database, options_.collection);
  // Sorted so that an index into the result does not depend on the order the emulator lists the
  // shards in.
  std::sort(shards.begin(), shards.end());
  return shards;
}

Result<std::shared_ptr<sdb::Client>> EmulatedTarget::Leader(const std::string& shard) {
  auto s = cluster().data().GetShard(shard);
  // The first server in a shard's list is taken as its leader, so an empty list fails here just
  // like an unknown shard.
  if (!s || s->servers.empty()) return Failure(Errorf("shard {} has no leader", shard));
  return cluster_->ServerClient(s->servers.front());
}

Result<void> EmulatedTarget::Insert(const std::string& json_list) {
  emulator::WriteOptions o;
  o.is_restore = true;
  o.overwrite = true;
  return TargetOk2xx(cluster().data().InsertDocuments("", options_.database, options_.collection, json_list, o));
}

std::map<std::string, std::string> EmulatedTarget::Documents(const std::string& shard) {
  std::map<std::string, std::string> out;
  // An unknown shard gives an empty map, the same as a shard without documents.
  if (auto s = cluster().data().GetShard(shard)) {
    for (const auto& [key, doc] : s->docs) out[key] = doc.rev;
  }
  return out;
}

std::map<std::string, std::string> EmulatedTarget::AllDocuments() {
  std::map<std::string, std::string> out;
  // merge keeps the entry already there, so a key found in two shards appears once, with the
  // revision from the first shard in ID order.
  for (const auto& shard : Shards()) out.merge(Documents(shard));
  return out;
}

Result<void> EmulatedTarget::FailCoordinatorPaths(const std::string& prefix, int status) {
  return SetTargetFaults(cluster(), emulator::Role::kCoordinator, prefix, status);
}

Result<void> EmulatedTarget::FailDBServerPaths(const std::string& prefix, int status) {
  return SetTargetFaults(cluster(), emulator::Role::kDBServer, prefix, status);
}

TargetHost::TargetHost(EmulatedTarget& target, std::string shard, Clock& clock)
    : target_(target), shard_(std::move(shard)), publisher_(clock),
      coordinatorStatus_(sdb::NewDBServerTracker()), dbserverStatus_(sdb::NewDBServerTracker()) {}

TargetHost::~TargetHost() { CloseKeyExchange(Context::Background()); }

Result<std::shared_ptr<sdb::TargetCollection>> TargetHost::openCollection(const Context& ctx) {
  if (openError_) return Failure(openError_);
  auto db = target_.Coordinator()->ClientV2()->Database(ctx, target_.options().database);
  if (!db) return Failure(db.error());
  return (*db)->Collection(ctx, target_.options().collection);
}

Result<std::shared_ptr<sdb::Restorer>> TargetHost::getRestorer(const Context& ctx,
                                                               sdb::TargetCollection& collection) {
  if (restorer_) return restorer_;
  return GetRestorer(ctx, collection, target_.Coordinator(), kTargetVersion);
}

Result<void> TargetHost::truncateShard(const Context& ctx) {
  // Counted before the work, so shardTruncations also includes attempts that fail.
  ++shardTruncations_;
  auto leader = target_.Leader(shard_);
  if (!leader) return Failure(leader.error());
  auto db = (*leader)->ClientV2()->Database(ctx, target_.options().database);
  if (!db) return Failure(db.error());
  // On a DB server the shard is opened as a collection under its own ID, so only this shard is
  // emptied and not the whole collection.
  auto col = (*db)->Collection(ctx, shard_);
  if (!col) return Failure(col.error());
  return (*col)->Truncate(ctx);
}

// Calls that repeat the current value are recorded too. Going out of sync clears the time, so
// inSyncAt does not keep a date from an earlier sync.
void TargetHost::changeInSync(bool value) {
  inSync_ = value;
  if (!value) inSyncAt_ = Time{};
  inSyncChanges_.push_back(value);
}

// Ignored while out of sync, so changeInSync(true) must come first for the date to be kept.
void TargetHost::dateInSync(Time fetched) {
  if (inSync_) inSyncAt_ = fetched;
}

void TargetHost::fail(const std::string& reason) {
  failures_.push_back(reason);
  state_ = 9999;
}

Result<sdb::KeysChunkList> TargetHost::OpenKeyExchange(const Context& ctx, int chunk_size) {
  CloseKeyExchange(ctx);
  auto leader = target_.Leader(shard_);
  if (!leader) return Failure(leader.error());
  auto replication = (*leader)->Replication();
  auto batch = replication->CreateBatch(ctx, target_.options().database, 7, std::chrono::seconds(300));
  if (!batch) return Failure(batch.error());
  // Held before the key exchange is created, so that when creation fails the next
  // CloseKeyExchange, at the latest the destructor's, still closes the batch.
  batch_ = *batch;
  auto kx = sdb::CreateKeyExchange(ctx, batch_, replication, target_.options().database, shard_);
  if (!kx) return Failure(kx.error());
  keyExchange_ = std::make_unique<sdb::KeyExchange>(std::move(*kx));
  chunkSize_ = chunk_size;
  return keyExchange_->KeyChunks(ctx, chunk_size);
}

void TargetHost::CloseKeyExchange(const Context& ctx) {
  // The exchange was created on the batch, so it goes first. An error from closing is dropped; a
  // second call finds both empty and does nothing.
  keyExchange_.reset();
  if (batch_) (void)batch_->Close(ctx);
  batch_.reset();
}

Result<void> RecordingRestorer::record(const Context& ctx, std::string op, std::vector<std::string> keys) {
  Call call{std::move(op), std::move(keys), {}};
  if (auto deadline = ctx.Deadline()) call.timeout = ctx.clock().Until(*deadline);
  std::function<void(const Call&)> hook;
  Error err;
  {
    std::lock_guard lock(mu_);
    // The call is noted even when it is about to fail, so Calls shows each attempt of a retry.
    calls_.push_back(call);
    hook = hook_;
    if (auto it = failing_.find(call.op); it != failing_.end()) err = it->second;
  }
  // Run without the lock, so the hook may call Calls or FailAll. A FailAll made there takes effect
  // from the next call, as this call's error is already chosen.
  if (hook) hook(call);
  return ToResult(err);
}

Result<void> RecordingRestorer::RemoveDocument(const Context& ctx, sdb::TargetCollection& collection,
                                               const std::string& key) {
  // A scripted failure returns here, before the target is touched. The single and the list form
  // share the op, so FailAll("remove") stops both.
  VZ_TRY(record(ctx, "remove", {key}));
  return default_.RemoveDocument(ctx, collection, key);
}

Result<void> RecordingRestorer::RemoveDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                                const std::vector<std::string>& keys) {
  VZ_TRY(record(ctx, "remove", keys));
  return default_.RemoveDocuments(ctx, collection, keys);
}

Result<void> RecordingRestorer::RestoreDocument(const Context& ctx, sdb::TargetCollection& collection,
                                                const std::string& key, const std::string& document) {
  VZ_TRY(record(ctx, "restore", {key}));
  return default_.RestoreDocument(ctx, collection, key, document);
}

Result<void> RecordingRestorer::RestoreDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<std::string_view>& documents) {
  VZ_TRY(record(ctx, "restore", keys));
  return default_.RestoreDocuments(ctx, collection, keys, documents);
}

Result<void> RecordingRestorer::Truncate(const Context& ctx, sdb::TargetCollection& collection) {
  VZ_TRY(record(ctx, "truncate", {}));
  return default_.Truncate(ctx, collection);
}

void RecordingRestorer::FailAll(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failing_[op] = std::move(err);
  } else {
    failing_.erase(op);
  }
}

std::vector<RecordingRestorer::Call> RecordingRestorer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingRestorer::Summary() const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(fmt::format("{}({})", c.op, fmt::join(c.keys, ",")));
  return out;
}

Duration RunAdvancing(ManualClock& clock, Duration attempt, const std::function<void()>& fn) {
  const Time start = clock.Now();
  std::atomic<bool> done{false};
  std::thread runner([&] {
    fn();
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < limit) {
    auto due = clock.NextTimerDue();
    // A timer due exactly one attempt from now is taken for the attempt's time-out and only waited
    // on in real time. With an attempt of 10 s, a pause of 2 s moves the clock by 2 s, while a
    // timer 10 s away does not; attempt must therefore differ from the retry's pauses.
    if (due && *due - clock.Now() != attempt) {
      // At least one tick, so that a timer already due does not leave the clock standing.
      clock.Advance(std::max<Duration>(*due - clock.Now(), Duration(1)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(done.load()) << "the operation did not end";
  runner.join();
  return clock.Now() - start;
}

std::vector<tasks::statemachine::HeaderMessage> ReceivedDataMessages(
    const std::string& sender, const std::string& receiver, const std::string& action,
    std::shared_ptr<const tasks::statemachine::DataBuilder> body, bool last_part, uint64_t chunk_size) {
  std::vector<tasks::statemachine::HeaderMessage> out;
  auto m = tasks::statemachine::NewDataMessage(sender, receiver, action, 2, std::move(body));
  m->Header.LastPart = last_part;
  // Counting begins at 1, as in CapturingPublisher: a text cut into three gives messages 1, 2 and
  // 3.
  int64_t counter = 0;
  do {
    m->SetCounter(++counter);
    auto text = m->ChunkCreator(chunk_size);
    // An error gives an empty list, while success gives at least one message, so a test can tell
    // them apart.
    if (!text) return {};
    auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(std::move(*text)));
    if (!header) return {};
    out.push_back(std::move(*header));
  } while (m->ChunkSent());
  return out;
}

}  // namespace vivodareze::tasks::shard::testing
