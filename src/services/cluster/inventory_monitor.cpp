/*
 * Follows where registered shards live and puts a notice in a registration's queue when its shard
 * or collection changes. Register and plan changes mark work and fire trigger_; the loop in run
 * takes the databases to read from filter_, reads their inventories without holding mutex_, then
 * compares them under mutex_ with the data stored per registration. For shards that data is what
 * was last told, so a notice follows from a difference to it. Databases that could not be fully
 * resolved stay in filter_ and keep the loop busy with growing pauses.
 */
#include "services/cluster/inventory_monitor.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include "pkg/trigger/wait.h"
#include "platform/runtime/for_each_bounded.h"
#include "platform/runtime/thread.h"
#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kIdleWait = seconds(300);
constexpr Duration kMinBusyWait = seconds(1);
constexpr Duration kMaxBusyWait = seconds(30);
constexpr Duration kFullScanInterval = seconds(300);
constexpr Duration kStillNotFound = seconds(5);
constexpr Duration kNotFoundTooLong = seconds(300);
constexpr Duration kAgencyWakeSpacing = seconds(1);
constexpr size_t kParallelReads = 5;
// One database's inventory and the clients of its shard leaders: a
// coordinator that never answers must not hold the loop.
constexpr Duration kReadTimeout = seconds(60);

// UTC with the fraction cut off: 12:00:05.9 prints as 12:00:05Z.
std::string RFC3339(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A notice replaces one nobody has read yet; the send never waits.
template <class T>
void Replace(Channel<T>& ch, T value) {
  // Both callers hold mutex_, so no other notice can refill the queue between the draining and the
  // send; a reader can only empty it further.
  while (auto r = ch.TryRecv()) {
    if (r->status != RecvStatus::kValue) return;  // closed
  }
  (void)ch.TrySend(value);
}

}  // namespace

InventoryMonitor::InventoryMonitor()
    : InventoryMonitor(std::make_shared<prom::GaugeVec>(std::vector<std::string>{"tasktype"}),
                       std::make_shared<prom::Gauge>()) {}

InventoryMonitor::InventoryMonitor(std::shared_ptr<prom::GaugeVec> active_task_workers,
                                   std::shared_ptr<prom::Gauge> unknown_shard_master_tasks)
    : active_task_workers_(std::move(active_task_workers)),
      unknown_shard_master_tasks_(std::move(unknown_shard_master_tasks)) {}

Result<InventoryMonitorRegistration> InventoryMonitor::Register(const std::string& task_type,
                                                                const std::string& database,
                                                                const std::string& collection, uint16_t shard_index,
                                                                bool collection_notices) {
  std::lock_guard lock(mutex_);
  // The lookup may create entries, but a refused duplicate leaves none behind, since its shard was
  // already there. The key holds no task type, so two types cannot share one shard.
  auto& col = registeredDatabases_[database].collections[collection];
  if (col.shards.contains(shard_index)) {
    return Failure(Wrapf(ErrAlreadyRegistered, "database={} collection={} shard index={}", database, collection,
                         shard_index));
  }
  // The count tells a running pass that a registration came after its snapshot: it copied 1, finds
  // 2, and leaves the database to be read again.
  ++filter_[database];
  if (collection_notices) ++collectionObservers_;
  Shard s;
  s.data.shardIndex = shard_index;
  s.data.collectionName = collection;
  s.data.databaseName = database;
  s.channel = std::make_shared<ShardNoticeQueue>(1);
  if (collection_notices) s.channelCollection = std::make_shared<CollectionNoticeQueue>(1);
  InventoryMonitorRegistration reg{s.channel, s.channelCollection};
  col.shards.emplace(shard_index, std::move(s));
  ++shardsByType_[task_type];
  trigger_.Fire();
  return reg;
}

void InventoryMonitor::Unregister(const std::string& task_type, const std::string& database,
                                  const std::string& collection, uint16_t shard_index) {
  std::lock_guard lock(mutex_);
  auto db = registeredDatabases_.find(database);
  if (db == registeredDatabases_.end()) return;
  auto col = db->second.collections.find(collection);
  if (col == db->second.collections.end()) return;
  auto shard = col->second.shards.find(shard_index);
  if (shard == col->second.shards.end()) return;
  shard->second.channel->Close();
  if (shard->second.channelCollection) {
    shard->second.channelCollection->Close();
    --collectionObservers_;
  }
  col->second.shards.erase(shard);
  // Dropping the last shard also forgets the collection's InitialID and FirstNotFound, so a later
  // registration starts afresh.
  if (col->second.shards.empty()) db->second.collections.erase(col);
  if (db->second.collections.empty()) {
    registeredDatabases_.erase(db);
    filter_.erase(database);
  }
  // The entry stays at zero rather than being erased, so that updateMetrics can set its gauge back
  // to 0. task_type must be the one given to Register, or another type's count drops.
  if (auto it = shardsByType_.find(task_type); it != shardsByType_.end()) --it->second;
}

// An empty filter_ means a full scan: it is refilled with every registered database, each counted
// 1. A plan change, or more than 300 s since the last full scan, empties it first; otherwise the
// databases still waiting are returned alone. The result is empty only when nothing is registered.
std::map<std::string, int64_t> InventoryMonitor::getDatabasesFilter(Clock& clock) {
  std::lock_guard lock(mutex_);
  const Time now = clock.Now();
  if (triggeredByAgency_ || now - lastFullScan_ > kFullScanInterval) {
    filter_.clear();
    triggeredByAgency_ = false;
  }
  if (!filter_.empty()) return filter_;
  lastFullScan_ = now;
  for (const auto& [name, _] : registeredDatabases_) ++filter_[name];
  return filter_;
}

// A failed database lands in failures and does not stop the others. A failed client lookup is
// merely left out of clients, which informShardObservers treats as a reason to read again.
InventoryMonitor::Inventories InventoryMonitor::getInventories(const Context& ctx, InventorySource& source,
                                                               const std::map<std::string, int64_t>& databases) {
  Inventories out;
  std::mutex out_mu;
  std::vector<std::string> names;
  names.reserve(databases.size());
  for (const auto& [name, _] : databases) names.push_back(name);
  // A few threads take the databases in turn, rather than a thread each.
  ForEachBounded(names.size(), kParallelReads, [&](size_t i) {
    const std::string& name = names[i];
    CancelScope call(WithTimeout(ctx, kReadTimeout));
    auto inv = source.GetDatabaseInventory(call.ctx(), name);
    std::lock_guard lock(out_mu);
    if (!inv) {
      out.failures[name] = inv.error();
      return;
    }
    for (const auto& c : inv->Collections) {
      for (const auto& [shard, servers] : c.Parameters.Shards) {
        // The first server leads the shard. As out_mu is held, a leader's client found for one
        // database is not looked up again for another.
        if (servers.empty() || out.clients.contains(servers.front())) continue;
        auto client = source.GetDBServerClient(call.ctx(), servers.front());
        if (client && *client) out.clients[servers.front()] = *client;
      }
    }
    out.inventories[name] = std::move(*inv);
  });
  return out;
}

void InventoryMonitor::informCollectionObservers(Clock& clock, const Inventories& inv,
                                                 std::map<std::string, bool>& reread, std::vector<LogLine>& lines) {
  // Without observers neither InitialID nor FirstNotFound is recorded, so the baseline is set by a
  // pass after one has registered.
  if (collectionObservers_ <= 0) return;
  const Time now = clock.Now();
  for (const auto& [dbname, inventory] : inv.inventories) {
    auto db = registeredDatabases_.find(dbname);
    if (db == registeredDatabases_.end()) continue;
    for (auto& [colname, col] : db->second.collections) {
      const sorveldb::InventoryCollection* found = inventory.CollectionByName(colname);
      bool notify = false;
      if (!found) {
        // A first miss only starts the clock and asks for a re-read. On later passes a gap of 3 s
        // is silent, 200 s is logged, and 301 s also sends the notice.
        if (col.data.FirstNotFound == Time{}) {
          col.data.FirstNotFound = now;
          reread[dbname] = true;
          lines.push_back({true, fmt::format("Collection not found col={} db={}", colname, dbname)});
          continue;
        }
        const Duration missing = now - col.data.FirstNotFound;
        if (missing > kStillNotFound) {
          lines.push_back({false, fmt::format("Collection still not found col={} db={}", colname, dbname)});
        }
        if (missing > kNotFoundTooLong) {
          lines.push_back({false, fmt::format("Collection is not found for too long. Canceling tasks. col={} db={} "
                                              "since={}",
                                              colname, dbname, RFC3339(col.data.FirstNotFound))});
          notify = true;
        }
      } else {
        col.data.FirstNotFound = Time{};
        const std::string& id = found->Parameters.ID;
        if (col.data.InitialID.empty()) {
          col.data.InitialID = id;
        } else if (id != col.data.InitialID) {
          lines.push_back({false, fmt::format("Collection ID has changed col={} db={} from={} to={}", colname, dbname,
                                              col.data.InitialID, id)});
          // InitialID is left as it was, so the notice is repeated on later passes while the ID
          // differs.
          col.data.NewID = id;
          notify = true;
        }
      }
      if (!notify) continue;
      for (auto& [_, shard] : col.shards) {
        if (shard.channelCollection) Replace(*shard.channelCollection, col.data);
      }
    }
  }
}

// A registration's index is its position in the sorted shard list. A collection that is missing or
// lists no shards is skipped here, and its registrations keep what they were last told.
void InventoryMonitor::informShardObservers(const Inventories& inv, std::map<std::string, bool>& reread,
                                            std::vector<ShardLine>& changed, std::vector<ShardLine>& lacking) {
  for (const auto& [dbname, inventory] : inv.inventories) {
    auto db = registeredDatabases_.find(dbname);
    if (db == registeredDatabases_.end()) continue;
    for (auto& [colname, col] : db->second.collections) {
      const sorveldb::InventoryCollection* found = inventory.CollectionByName(colname);
      if (!found || found->Parameters.Shards.empty()) continue;
      const auto sorted = sorveldb::SortedShards(found->Parameters.Shards);
      for (auto& [index, shard] : col.shards) {
        auto& d = shard.data;
        bool change = false;
        if (index < sorted.size() && !sorted[index].DBServers.empty()) {
          const std::string& leader = sorted[index].DBServers.front();
          auto client = inv.clients.find(leader);
          if (client == inv.clients.end()) {
            // The stored data stays untouched, so the change is still seen as one when the client
            // turns up.
            reread[dbname] = true;
            lacking.push_back({dbname, colname, d.serverID, d.shardID, index});
            continue;
          }
          // Clients are compared by pointer, so a new client object for the same leader also
          // counts as a change.
          if (leader != d.serverID || client->second != d.DBServerClient || sorted[index].ID != d.shardID) {
            d.serverID = leader;
            d.DBServerClient = client->second;
            d.shardID = sorted[index].ID;
            change = true;
          }
        } else if (index < sorted.size()) {
          if (!d.serverID.empty()) change = true;
        } else if (!d.serverID.empty() || d.DBServerClient) {
          change = true;
        }
        if (!change) continue;
        // A shard without servers, or an index past the end (index 2 with two shards), loses
        // leader and client. With them cleared the next pass sees no change, so the loss is told
        // once; shardID keeps its last value.
        if (index >= sorted.size() || sorted[index].DBServers.empty()) {
          d.serverID.clear();
          d.DBServerClient.reset();
        }
        changed.push_back({dbname, colname, d.serverID, d.shardID, index});
        Replace(*shard.channel, d);
      }
    }
  }
}

void InventoryMonitor::updateMetrics() {
  std::lock_guard lock(mutex_);
  int64_t unknown = 0;
  for (const auto& [_, db] : registeredDatabases_) {
    for (const auto& [__, col] : db.collections) {
      for (const auto& [___, shard] : col.shards) {
        if (shard.data.serverID.empty()) ++unknown;
      }
    }
  }
  unknown_shard_master_tasks_->Set(static_cast<double>(unknown));
  for (const auto& [type, n] : shardsByType_) active_task_workers_->WithLabelValues({type}).Set(static_cast<double>(n));
}

void InventoryMonitor::runInventoryChangeListener(const Context& ctx, InventorySource& source,
                                                  const log::Logger& log) {
  while (!ctx.IsDone()) {
    // A new event is taken each turn because one event fires only once.
    EventCase changed(source.PlanVersionChange());
    ContextCase done(ctx);
    if (WaitAny({&changed, &done}) == 1) return;
    log.Debug().Msg("'inventory changed' callback received for inventory monitor");
    {
      std::lock_guard lock(mutex_);
      // Set before the loop can act on the trigger; the flag makes getDatabasesFilter drop the
      // filter and read all registered databases.
      triggeredByAgency_ = true;
      trigger_.Fire();
    }
    if (trigger::WaitWithContext(ctx, kAgencyWakeSpacing) == trigger::Action::ContextDone) return;
  }
}

Result<void> InventoryMonitor::run(const Context& ctx, InventorySource& source, const log::Logger& log) {
  auto listener_ctx = WithCancel(ctx);
  Thread listener;
  try {
    listener = Thread(kWaitingStackBytes, [&] { runInventoryChangeListener(listener_ctx.ctx, source, log); });
  } catch (const std::exception& e) {
    return Failure(Errorf("cannot start the inventory change listener: {}", e.what()));
  }
  struct Join {
    CancelFunc cancel;
    Thread& t;
    // Runs on each return below. cancel must come before join, or the listener would go on waiting
    // and join would not end; joining here also ensures that the thread no longer uses source and
    // log once run has returned.
    ~Join() {
      cancel();
      t.join();
    }
  } join{listener_ctx.cancel, listener};

  Clock& clock = ctx.clock();
  bool busy = true;
  Duration delay{0};
  for (;;) {
    if (!busy) {
      if (trigger::WaitWithContextAndTrigger(ctx, kIdleWait, trigger_) == trigger::Action::ContextDone) {
        return Failure(ctx.Err());
      }
      delay = kMinBusyWait;
      busy = true;
    }
    // The first pause is 1 s, then 1.5, 2.25 and so on up to 30 s while work is left. After an
    // idle spell it starts at 1.5 s, which lets a burst of registrations share one pass.
    delay = std::clamp(Duration(delay * 3 / 2), kMinBusyWait, kMaxBusyWait);
    if (trigger::WaitWithContext(ctx, delay) == trigger::Action::ContextDone) return Failure(ctx.Err());
    passes_started_.fetch_add(1);
    // Deferred so that each continue below also counts the pass as finished; parked compares the
    // two counters.
    Defer pass_done([this] { passes_finished_.fetch_add(1); });

    auto databases = getDatabasesFilter(clock);
    if (databases.empty()) {
      busy = false;
      continue;
    }
    auto inv = getInventories(ctx, source, databases);
    std::map<std::string, bool> reread;
    for (const auto& [db, err] : inv.failures) {
      log.Warn().Str("db", db).Err(err).Msg("failed fetching cluster inventory");
      reread[db] = true;
    }
    // filter_ is untouched here, so the same databases are tried again after the next pause.
    if (inv.inventories.empty()) continue;

    std::vector<LogLine> lines;
    std::vector<ShardLine> changed, lacking;
    bool pending;
    {
      std::lock_guard lock(mutex_);
      informCollectionObservers(clock, inv, reread, lines);
      informShardObservers(inv, reread, changed, lacking);
      for (const auto& [db, counter] : databases) {
        if (reread.contains(db)) continue;
        auto it = filter_.find(db);
        if (it != filter_.end() && it->second == counter) filter_.erase(it);
      }
      pending = !filter_.empty();
    }
    for (const auto& l : lines) (l.warn ? log.Warn() : log.Info()).Msg(l.text);
    auto shard_line = [&](log::Event&& e, const ShardLine& s, std::string_view msg) {
      e.Str("db", s.db).Str("col", s.col).Str("serverID", s.serverID).Str("shardID", s.shardID)
          .Int("shardIndex", s.shardIndex).Msg(msg);
    };
    for (const auto& s : changed) shard_line(log.Info(), s, "cluster inventory has changed for the shard");
    if (!lacking.empty() || pending) {
      for (const auto& s : lacking) shard_line(log.Warn(), s, "DB server client does not exist");
      continue;
    }
    // Takes mutex_ itself, so it must stay outside the locked block above. The gauges are
    // refreshed only by a pass that leaves nothing open.
    updateMetrics();
    busy = false;
  }
}

}  // namespace vivodareze::services::cluster
