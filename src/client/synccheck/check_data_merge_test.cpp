/*
 * Checks how checkDataMerge folds the inventories of several data centers into one tree around a
 * reference data center, and which totals and missing shards it derives from that tree.
 */
#include "client/synccheck/check_data_merge.h"

#include <gtest/gtest.h>

#include "client/synccheck/checker.h"

namespace vivodareze::client::synccheck {
namespace {

std::map<std::string, DataCenterDatabaseResponse> Databases(const std::string& dc, std::map<int, std::string> shards) {
  DataCenterDatabaseResponse db;
  db.DatabaseID = "db-" + dc;
  DataCenterCollectionResponse& c = db.Collections["c"];
  c.CollectionID = "c-" + dc;
  for (const auto& [index, id] : shards) c.Shards[index].ID = id;
  return {{"db", db}};
}

// "target" is the reference because "empty" brings no databases. Both others have two shards:
// index 0 collects both IDs, index 1 keeps s2 alone, and the source's index 5 is dropped because
// the reference lacks it.
TEST(CheckDataMergeTest, ShardNamesFollowTheDataCentersAndTheReferenceKeepsItsIDs) {
  checkDataMerge m;
  m.Add({}, "empty");
  m.Add(Databases("t", {{0, "s1"}, {1, "s2"}}), "target");
  m.Add(Databases("s", {{0, "s7"}, {5, "s9"}}), "source");
  EXPECT_EQ(m.dataCenterID, "target");
  const checkCollectionMerge& c = m.databases.at("db").collections.at("c");
  EXPECT_EQ(m.databases.at("db").databaseID, "db-t");
  EXPECT_EQ(c.collectionID, "c-t");
  EXPECT_EQ(c.err, "") << "equal counts with other indexes raise no error";
  EXPECT_EQ(c.shards.at(0).shardIDs, (std::vector<std::string>{"s1", "s7"}));
  EXPECT_EQ(c.shards.at(1).shardIDs, (std::vector<std::string>{"s2"}));
  EXPECT_FALSE(c.shards.contains(5));
}

// The errored "other" adds nothing to the totals. The local list names shard 1 only, so shard 0 is
// missing, yet it still counts in the total of 2.
TEST(CheckDataMergeTest, InfoCountsShardsAndViewsAndListsTheMissingOnes) {
  checkDataMerge m;
  auto dbs = Databases("t", {{0, "a"}, {1, "b"}});
  dbs["db"].Views["v"];
  dbs["other"].Err = "broken";
  m.Add(dbs, "target");
  m.Add(dbs, "source");
  checkDataInfo info = m.getCheckDataInfo(NilShardsFilter(), {ShardSyncInfo{.Database = "db", .Collection = "c", .ShardIndex = 1}});
  EXPECT_EQ(info.numShardsTotal, 2);
  EXPECT_EQ(info.numViewsTotal, 1);
  EXPECT_EQ(info.missingShards, (std::vector<shardInfo>{{"db", "c", 0}}));
}

}  // namespace
}  // namespace vivodareze::client::synccheck
