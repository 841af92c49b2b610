// Which DB server leads a shard.
#include "pkg/sorveldb/errors.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/cluster/cluster.h"

namespace vivodareze::services::cluster {

namespace {

// Bounds the wait for the leader's server in GetShardMaster.
constexpr Duration kLeaderLookupWait = seconds(2);

}  // namespace

// Pairs a shard with the server that leads it. In full cluster mode it goes from the collection's
// shards to the leader entry at shard_index and then to that server; in resilient single mode the
// stored master answers, and database and shard_index are not used.
Result<Cluster::ShardMaster> Cluster::GetShardMaster(const Context& ctx, const std::string& database,
                                                     const std::string& collection, int shard_index) {
  const ClusterMode mode = Mode();
  if (mode == sorveldb::kClusterModeFull) {
    auto shards = GetCollectionShards(ctx, database, collection);
    if (!shards) {
      // The tracker gets the error as GetCollectionShards returned it, before DescribeError and
      // Wrap shape the one for the caller.
      coordinatorStatus_.Track(updateLog_, shards.error());
      return Failure(Wrap(sorveldb::DescribeError(shards.error()), "GetCollectionShards failed"));
    }
    auto leader = sorveldb::GetShardLeader(shards->Shards, shard_index);
    if (!leader) return Failure(leader.error());
    // The second half of the leader entry identifies the server to look up, while the first half
    // names the shard in the result.
    auto server = GetDBServer(ctx, leader->second, kLeaderLookupWait);
    if (!server) return Failure(server.error());
    return ShardMaster{leader->first, *server};
  }
  if (mode == sorveldb::kClusterModeResilientSingle) {
    // The shard of a single server is its collection. Nothing tells this
    // service which single server leads, so rather than hand out an empty
    // leader the lookup fails.
    if (!resilientSingle_.master) {
      return Failure(Wrap(sorveldb::PreconditionFailedError,
                          "the leader of the resilient single server is not known"));
    }
    return ShardMaster{collection, *resilientSingle_.master};
  }
  return Failure(Wrap(sorveldb::PreconditionFailedError, "Unknown cluster mode"));
}

// Walks from database to collection to shards and stops at the first failure, whose prefix tells
// which of the three steps it was.
Result<::vivodareze::quorvex::v2::sorveldb::CollectionShards> Cluster::GetCollectionShards(const Context& ctx,
                                                                             const std::string& database,
                                                                             const std::string& collection) {
  auto db = client_->ClientV2()->Database(ctx, database);
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  auto col = (*db)->Collection(ctx, collection);
  if (!col) return Failure(Wrap(col.error(), "Collection failed"));
  auto shards = (*col)->Shards(ctx, true);
  if (!shards) return Failure(Wrap(shards.error(), "Shards failed"));
  return shards;
}

}  // namespace vivodareze::services::cluster
