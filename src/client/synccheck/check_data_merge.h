// The merge of the data centers' inventories into the one inventory that a
// check compares. The first data center that reports any database is the
// reference; what another data center lacks or has in another shape is
// marked with the reason in `err` and is not compared. A view that only a
// later data center lists is not compared at all.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/sync_records.h"

namespace vivodareze::client::synccheck {

class ShardFilter;

struct checkShardMerge {
  // The shard's name in each data center that has it, in data-center order.
  std::vector<std::string> shardIDs;
  friend bool operator==(const checkShardMerge&, const checkShardMerge&) = default;
};

struct checkViewMerge {
  std::string err;
  friend bool operator==(const checkViewMerge&, const checkViewMerge&) = default;
};

struct checkCollectionMerge {
  std::string collectionID;
  std::map<int, checkShardMerge> shards;
  std::string err;
  friend bool operator==(const checkCollectionMerge&, const checkCollectionMerge&) = default;
};

struct checkDatabaseMerge {
  std::string databaseID;
  std::map<std::string, checkCollectionMerge> collections;
  std::map<std::string, checkViewMerge> views;
  std::string err;
  friend bool operator==(const checkDatabaseMerge&, const checkDatabaseMerge&) = default;
};

// A shard that the data centers have but the local master does not
// synchronize.
struct shardInfo {
  std::string Database;
  std::string Collection;
  int ShardIndex = 0;
  friend bool operator==(const shardInfo&, const shardInfo&) = default;
};

// What a check has to do, under a filter.
struct checkDataInfo {
  int numShardsTotal = 0;  // the missing shards included
  int numViewsTotal = 0;
  std::vector<shardInfo> missingShards;
};

class checkDataMerge {
 public:
  // Takes in one data center's inventory, in the order of the list.
  void Add(const std::map<std::string, DataCenterDatabaseResponse>& databases, const std::string& id);

  // Counts what passes the filter and has no error, and lists the shards
  // among them that no entry of the local shard list names.
  checkDataInfo getCheckDataInfo(const ShardFilter& filter, const std::vector<ShardSyncInfo>& localShards) const;

  std::map<std::string, checkDatabaseMerge> databases;
  // The reference data center.
  std::string dataCenterID;

 private:
  void create(const std::map<std::string, DataCenterDatabaseResponse>& databases, const std::string& id);
  void merge(const std::map<std::string, DataCenterDatabaseResponse>& databases, const std::string& newID);
  void mergeShards(const std::string& dbName, const std::string& newID, const DataCenterDatabaseResponse& newDB);
};

}  // namespace vivodareze::client::synccheck
