/*
 * Checks how recorded results are reduced to bits, an error or a message, and which of two records
 * for one key wins. The trees are built through the recording operations, partly on top of a tree
 * that is wholly in sync, and then read through AllInSync or directly.
 */
#include "client/synccheck/status.h"

#include <gtest/gtest.h>

namespace vivodareze::client::synccheck {
namespace {

TEST(FlagNotInSyncTest, Messages) {
  const std::pair<FlagNotInSync, std::string> cases[] = {
      {0, "everything is in-sync"},
      {1, "shards are not in-sync"},
      {3, "shards are not in-sync, indexes are not in-sync"},
      {5, "shards are not in-sync, views are not in-sync"},
      {7, "shards are not in-sync, indexes are not in-sync, views are not in-sync"},
      {8, "unknown error 8"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(GetMessage(flags), text) << flags;
}

// One database with a collection and a view, all in sync. The indexes are set explicitly because a
// new collection entry starts with them not in sync. Returning by value relies on the copy
// constructor, which copies the tree and gives the new object its own mutex.
DCSyncStatus InSyncTree() {
  DCSyncStatus s;
  s.setShardStatus("db", "c", 0, true, seconds(1), "[{a} {a}]");
  s.setCollection("db", "c", [](CollectionSyncStatus& c) { c.Indexes = {true, "[i i]", {}}; });
  s.ensureView("db", "v", true, {}, "[x x]");
  return s;
}

TEST(DCSyncStatusTest, AllInSyncGathersTheBitsOfEveryEntry) {
  EXPECT_EQ(DCSyncStatus().AllInSync().value(), 0);
  EXPECT_EQ(InSyncTree().AllInSync().value(), 0);

  DCSyncStatus s = InSyncTree();
  s.setShardStatus("db", "c", 1, false, {}, "[{a} {b}]");
  EXPECT_EQ(s.AllInSync().value(), kShardsNotInSync);
  // With its indexes marked in sync, db2 adds just the view bit: 1 | 4 = 5.
  s.setCollection("db2", "d", [](CollectionSyncStatus& c) { c.Indexes.InSync = true; });
  s.ensureView("db2", "w", false, {}, "missing");
  EXPECT_EQ(s.AllInSync().value(), kShardsNotInSync | kViewsNotInSync);
  // A collection entry made by a shard alone keeps its indexes not in sync.
  s.setShardStatus("db3", "e", 0, true, {}, "");
  // db3 adds the index bit to the earlier 5: 5 | 2 = 7.
  EXPECT_EQ(s.AllInSync().value(), 7);
}

TEST(DCSyncStatusTest, AnErrorOfADatabaseOrCollectionIsTheResult) {
  DCSyncStatus s = InSyncTree();
  s.setCollection("db", "broken", [](CollectionSyncStatus& c) { c.Error = "collection broken has different number of shards"; });
  auto r = s.AllInSync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "collection broken has different number of shards");

  // "a" sorts before "db", so this error is met first and hides the one of the collection.
  s.setDBError("a", "database a does not exist in the target data center");
  r = s.AllInSync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "database a does not exist in the target data center");
}

TEST(DCSyncStatusTest, RecordingRules) {
  DCSyncStatus s;
  s.ensureView("db", "v", false, {}, "first");
  s.ensureView("db", "v", true, {}, "second");
  EXPECT_EQ(s.Databases["db"].Views["v"].Message, "first") << "a view entry is kept";
  s.setShardStatus("db", "c", 2, false, {}, "first");
  s.setShardStatus("db", "c", 2, true, seconds(2), "second");
  EXPECT_EQ(s.Databases["db"].Collections["c"].Shards[2], (ShardSyncStatus{true, "second", seconds(2)}));
  // A null update must not even leave an empty entry.
  s.setCollection("db", "none", nullptr);
  EXPECT_FALSE(s.Databases["db"].Collections.contains("none"));
}

}  // namespace
}  // namespace vivodareze::client::synccheck
