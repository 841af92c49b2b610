// Tells shard tasks where their shard lives in the local cluster.
//
// Tasks register the shards they work on; a background loop reads the
// inventories of the databases concerned, compares them with what each
// registration was last told, and sends a notice to each registration whose
// shard (leader, shard ID, DB-server client) or collection (dropped,
// re-created under another ID) changed. Notice queues hold one notice; a new
// one replaces an unread one, so a send never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/inventory.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/prom/metric.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"

namespace vivodareze::services::cluster {

// The database client of one DB server (both generations and replication).
using DBServerClientPtr = std::shared_ptr<sorveldb::Client>;

struct InventoryMonitorShardData {
  // The DB server leading the shard (first of its server list); empty until found.
  std::string serverID;
  // The shard's ID in the local cluster; empty until found.
  std::string shardID;
  uint16_t shardIndex = 0;
  std::string collectionName;
  std::string databaseName;
  // Absent until found.
  DBServerClientPtr DBServerClient;
};

struct InventoryMonitorCollectionData {
  // The collection's ID when first seen; empty until then.
  std::string InitialID;
  // The ID after a change of ID; empty until one was seen.
  std::string NewID;
  // When the collection was first found missing in the current stretch of
  // absence; zero while present.
  Time FirstNotFound{};
};

using ShardNoticeQueue = Channel<InventoryMonitorShardData>;
using CollectionNoticeQueue = Channel<InventoryMonitorCollectionData>;

struct InventoryMonitorRegistration {
  std::shared_ptr<ShardNoticeQueue> shards;
  // Absent when collection notices were not wanted.
  std::shared_ptr<CollectionNoticeQueue> collections;
};

class InventoryMonitorRegisterer {
 public:
  virtual ~InventoryMonitorRegisterer() = default;
  virtual Result<InventoryMonitorRegistration> Register(const std::string& task_type, const std::string& database,
                                                        const std::string& collection, uint16_t shard_index,
                                                        bool collection_notices) = 0;
  // Closes the registration's queues; unknown registrations change nothing.
  virtual void Unregister(const std::string& task_type, const std::string& database, const std::string& collection,
                          uint16_t shard_index) = 0;
};

// What the loop needs of the cluster service.
class InventorySource {
 public:
  virtual ~InventorySource() = default;
  virtual Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) = 0;
  virtual Result<DBServerClientPtr> GetDBServerClient(const Context& ctx, const std::string& server_id) = 0;
  // Fired once when the agency reports a new plan version after this call.
  virtual Event PlanVersionChange() = 0;
};

class InventoryMonitor final : public InventoryMonitorRegisterer {
 public:
  // Metrics of its own, registered nowhere (tests).
  InventoryMonitor();
  // Writes into the given metrics ("active_task_workers" with label
  // "tasktype", "unknown_shard_master_tasks").
  InventoryMonitor(std::shared_ptr<prom::GaugeVec> active_task_workers,
                   std::shared_ptr<prom::Gauge> unknown_shard_master_tasks);

  Result<InventoryMonitorRegistration> Register(const std::string& task_type, const std::string& database,
                                                const std::string& collection, uint16_t shard_index,
                                                bool collection_notices) override;
  void Unregister(const std::string& task_type, const std::string& database, const std::string& collection,
                  uint16_t shard_index) override;

  // The loop; answers the context's error when it ends. Waits on the
  // context's clock.
  Result<void> run(const Context& ctx, InventorySource& source, const log::Logger& log);

  // "active_task_workers" (label "tasktype") and "unknown_shard_master_tasks"
  // of the component "worker", for the cluster service to register.
  const std::shared_ptr<prom::GaugeVec>& ActiveTaskWorkers() const { return active_task_workers_; }
  const std::shared_ptr<prom::Gauge>& UnknownShardMasterTasks() const { return unknown_shard_master_tasks_; }

  // Whether the loop is between passes (waiting, or not started): tests
  // wait for it before they look at what a pass did.
  bool parked() const { return passes_started_.load() == passes_finished_.load(); }

 private:
  struct Shard {
    InventoryMonitorShardData data;
    std::shared_ptr<ShardNoticeQueue> channel;
    std::shared_ptr<CollectionNoticeQueue> channelCollection;
  };
  struct Collection {
    InventoryMonitorCollectionData data;
    std::map<uint16_t, Shard> shards;
  };
  struct Database {
    std::map<std::string, Collection> collections;
  };
  struct Inventories {
    std::map<std::string, sorveldb::DatabaseInventory> inventories;
    std::map<std::string, DBServerClientPtr> clients;
    std::map<std::string, Error> failures;
  };
  struct LogLine {
    bool warn = false;
    std::string text;
  };
  struct ShardLine {
    std::string db, col, serverID, shardID;
    uint16_t shardIndex = 0;
  };

  std::map<std::string, int64_t> getDatabasesFilter(Clock& clock);
  static Inventories getInventories(const Context& ctx, InventorySource& source,
                                    const std::map<std::string, int64_t>& databases);
  // Under mutex_.
  void informCollectionObservers(Clock& clock, const Inventories& inv, std::map<std::string, bool>& reread,
                                 std::vector<LogLine>& lines);
  void informShardObservers(const Inventories& inv, std::map<std::string, bool>& reread,
                            std::vector<ShardLine>& changed, std::vector<ShardLine>& lacking);
  void runInventoryChangeListener(const Context& ctx, InventorySource& source, const log::Logger& log);
  void updateMetrics();

  std::mutex mutex_;
  std::map<std::string, Database> registeredDatabases_;
  Time lastFullScan_{};
  std::map<std::string, int64_t> filter_;
  bool triggeredByAgency_ = false;
  // Registrations that want collection notices. Collection notices are
  // computed while any registration wants them, so a later registration
  // without them does not switch them off for earlier ones.
  int64_t collectionObservers_ = 0;
  std::map<std::string, int64_t> shardsByType_;
  trigger::Trigger trigger_;

  std::shared_ptr<prom::GaugeVec> active_task_workers_;
  std::shared_ptr<prom::Gauge> unknown_shard_master_tasks_;
  std::atomic<uint64_t> passes_started_{0};
  std::atomic<uint64_t> passes_finished_{0};
};

}  // namespace vivodareze::services::cluster
