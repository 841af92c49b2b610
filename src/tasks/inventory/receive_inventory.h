// The target data center's receive-inventory task: it applies the source's
// inventory update messages to the target cluster, database by database.
//
// The operations below change one collection, one view or the indexes of one
// collection on the target, and ask the worker's own masters to start or to
// stop synchronizing the shards of a collection. Each answers its first
// failure and undoes nothing: the next update finds what is left to do.
//
// Collection classes (collection_names.h) decide what is never created,
// changed or dropped. Requests to the masters name the source collection;
// calls on the target's collection its target name.
//
// Fan-out to the masters is bounded: at most kShardSyncsInFlight
// synchronization requests and kShardCancellationsInFlight cancellations of
// one collection are in flight at a time; once one cancellation has failed
// for good, the ones not yet started are not sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "pkg/sorveldb/inventory/inventory.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/inventory/diff.h"
#include "tasks/inventory/local_cluster.h"
#include "tasks/inventory/update_message.h"

namespace vivodareze::tasks::inventory {

inline constexpr int kShardSyncsInFlight = 5;
inline constexpr int kShardCancellationsInFlight = 5;
// How long one shard request to the masters is retried.
inline constexpr Duration kShardRequestTimeout = seconds(60);

struct ReceiveInventoryOptions {
  std::shared_ptr<LocalCluster> cluster;
  // The REST client toward the worker's own masters.
  std::shared_ptr<client::API> masterClient;
  // The shared coordinator tracker when none is given.
  pkg::sorveldb::StatusTracker* coordinatorStatus = nullptr;
  int64_t minReplicationFactor = 1;
  int64_t maxReplicationFactor = 10;
  log::Logger log;
};

class receiveInventory {
 public:
  explicit receiveInventory(ReceiveInventoryOptions options);

  // The factor raised to the configured minimum, then lowered to the maximum.
  int64_t GetAllowedReplicationFactor(int64_t replication_factor) const;

  Result<void> addCollection(const Context& ctx, ::vivodareze::sorveldb::Database& db,
                             const dbsync::InventoryCollection& source);
  Result<void> updateCollection(const Context& ctx, ::vivodareze::sorveldb::Database& db, const diffCollection& diff);
  Result<void> updateProperties(const Context& ctx, ::vivodareze::sorveldb::Database& db,
                                const std::string& target_name,
                                const ::vivodareze::sorveldb::SetCollectionPropertiesOptions& options);
  // The parameters are the source's for a re-creation, the target's for a
  // removal. Shard synchronization is cancelled before anything is dropped.
  Result<void> removeCollection(const Context& ctx, ::vivodareze::sorveldb::Database& db, const std::string& reason,
                                const dbsync::CollectionParameters& parameters);
  Result<void> ensureIndexes(const Context& ctx, ::vivodareze::sorveldb::Database& db, const std::string& target_name,
                             const std::vector<dbsync::InventoryIndex>& indexes);
  Result<void> addView(const Context& ctx, ::vivodareze::sorveldb::Database& db, dbsync::InventoryView view);
  Result<void> updateView(const Context& ctx, ::vivodareze::sorveldb::Database& db, dbsync::InventoryView view);
  Result<void> removeView(const Context& ctx, ::vivodareze::sorveldb::Database& db, const dbsync::InventoryView& view);
  Result<void> ensureSynchronizingShards(const Context& ctx, const std::string& database,
                                         const dbsync::InventoryCollection& collection);
  Result<void> ensureShardSync(const Context& ctx, const std::string& database, const std::string& collection,
                               int shard_index);
  // Cancels the synchronization of every shard listed, a 404 answer counting
  // as done; at most kShardCancellationsInFlight at a time.
  struct ShardRef {
    std::string collection;
    int index = 0;
  };
  Result<void> cancelShards(const Context& ctx, const log::Logger& log, const std::string& database,
                            const std::vector<ShardRef>& shards);

  // Brings one announced database in line: creates it when missing, then
  // carries out the differences in their fixed order; the first failure ends
  // it and the rest waits for the next attempt.
  Result<void> updateDatabase(const Context& ctx, const DatabaseInventory& entry);
  // The factor moved into the target cluster's own [minimum, maximum].
  Result<int64_t> adjustReplicationFactorToAllowedRange(const Context& ctx, int64_t factor);
  // Drops the target databases the announcement lacks, each only after the
  // synchronization of all its shards was cancelled.
  Result<void> removeObsoleteDatabases(const Context& ctx, const std::vector<DatabaseInventory>& announced);
  Result<void> removeObsoleteDatabase(const Context& ctx, const std::string& name,
                                      const dbsync::DatabaseInventory& inventory);

 private:
  Result<void> applyDiff(const Context& ctx, const log::Logger& log, ::vivodareze::sorveldb::Database& db,
                         const DatabaseDiff& diff, const ViewDiff& views);
  Result<void> writeView(const Context& ctx, ::vivodareze::sorveldb::Database& db, dbsync::InventoryView view,
                         bool create);
  Error track(const log::Logger& log, Error err, std::string_view context);

  std::shared_ptr<LocalCluster> cluster_;
  std::shared_ptr<client::API> masterClient_;
  pkg::sorveldb::StatusTracker& coordinatorStatus_;
  int64_t minReplicationFactor_;
  int64_t maxReplicationFactor_;
  log::Logger log_;
};

}  // namespace vivodareze::tasks::inventory
