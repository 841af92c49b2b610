/*
 * Checks how an announced database is compared with the target's copy, using inventories written
 * as JSON text and no cluster. Most tests pass two texts to Diff, which parses them and runs
 * getDatabaseDiff, and then read the result as plain name lists through Names and Keys. View
 * comparisons and malformed input call the functions under test directly. The source's text comes
 * first and the target's second throughout; swapped, additions and removals would trade places.
 */
#include "tasks/inventory/diff.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tasks/inventory/testing/inventory_json.h"

namespace vivodareze::tasks::inventory {
namespace {

sorveldb::DatabaseInventory DiffInventory(std::string_view json) { return testing::InventoryFromJSON(json); }

// Keeps the list's order, so a comparison with its result also checks the order in which the diff
// named the collections.
std::vector<std::string> Names(const std::vector<sorveldb::InventoryCollection>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Parameters.Name);
  return out;
}

// For the diff's std::map members the keys come out sorted, whatever order the inventory had.
// "_jobs" stands before "docs" because an underscore sorts before lower-case letters.
template <class M>
std::vector<std::string> Keys(const M& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// A failed comparison is recorded and an empty diff returned, so the test goes on to its own
// checks. Input that is meant to fail has to go to getDatabaseDiff directly.
DatabaseDiff Diff(std::string_view remote, std::string_view local) {
  auto d = getDatabaseDiff(DiffInventory(remote), DiffInventory(local));
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  return d.value_or(DatabaseDiff{});
}

using Names_ = std::vector<std::string>;

constexpr std::string_view kBase = R"({"collections":[
  {"parameters":{"name":"docs","type":2,"numberOfShards":3,"replicationFactor":2,"minReplicationFactor":1},
   "indexes":[{"id":"1/0","type":"primary","fields":["_key"]},{"id":"1/7","name":"byX","type":"persistent","fields":["x","y"],"unique":false}]},
  {"parameters":{"name":"_jobs","type":2,"isSystem":true,"numberOfShards":1}},
  {"parameters":{"name":"edges","type":3,"numberOfShards":2}}],
 "views":[{"name":"v","type":"search-alias","indexes":[{"collection":"docs","index":"a"},{"collection":"docs","index":"b"}]}]})";

// The ids differ too, 1/7 against 9/3 for the same persistent index. If indexes were matched by id
// or name, that one would show up as both added and removed, and "docs" would land in the changed
// list.
constexpr std::string_view kBaseOnTarget = R"({"collections":[
  {"parameters":{"name":"edges","type":3,"numberOfShards":2}},
  {"parameters":{"name":"_jobsbackup","type":2,"isSystem":true,"numberOfShards":1}},
  {"parameters":{"name":"docs","type":2,"numberOfShards":3,"replicationFactor":2,"minReplicationFactor":1},
   "indexes":[{"type":"persistent","fields":["y","x"],"name":"other","id":"9/3","unique":false},{"id":"9/0","type":"primary","fields":["_key"]}]}],
 "views":[{"type":"search-alias","name":"v","indexes":[{"index":"b","collection":"docs"},{"collection":"docs","index":"a"}]}]})";

TEST(DatabaseDiff, EqualInventoriesLeaveEverythingUnchanged) {
  // The target keeps "_jobs" as "_jobsbackup", lists collections, index
  // members and view index references in other orders and names its index
  // otherwise: nothing of that is a difference.
  DatabaseDiff d = Diff(kBase, kBaseOnTarget);
  EXPECT_TRUE(d.added.empty());
  EXPECT_TRUE(d.recreate.empty());
  EXPECT_TRUE(d.reasons.empty());
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.removed.empty());
  // The key is the source's name "_jobs", although the target's collection was looked up as
  // "_jobsbackup".
  EXPECT_EQ(Keys(d.unchanged), (Names_{"_jobs", "docs", "edges"}));
  auto views = diffDatabaseInventoryForViews(DiffInventory(kBase), DiffInventory(kBaseOnTarget));
  ASSERT_TRUE(views.has_value()) << views.error().Text();
  EXPECT_TRUE(views->added.empty() && views->removed.empty() && views->changed.empty());
}

TEST(DatabaseDiff, AddedRemovedAndBackupCollections) {
  // The source has no "_jobs" and a new collection; the target has a
  // collection of its own and both backups, which are never removed.
  DatabaseDiff d = Diff(R"({"collections":[{"parameters":{"name":"new","numberOfShards":1}}]})",
                        R"({"collections":[{"parameters":{"name":"_jobsbackup"}},{"parameters":{"name":"_queuesbackup"}},
                                           {"parameters":{"name":"old","numberOfShards":4}}]})");
  EXPECT_EQ(Names(d.added), (Names_{"new"}));
  // The two backups have no counterpart under their own names on the source, so only the skip for
  // backup names keeps them off this list.
  ASSERT_EQ(Names(d.removed), (Names_{"old"}));
  EXPECT_EQ(d.removed[0].Parameters.NumberOfShards, 4);  // the target's definition
  EXPECT_TRUE(d.unchanged.empty() && d.changed.empty() && d.recreate.empty());
}

// Every case has 4 shards on the source and 3 on the target, so the outcome depends only on
// whether the target's collection counts as automatic, by its flag or by its name.
TEST(DatabaseDiff, ImmutableChangesRecreateExceptAutomaticCollections) {
  struct Case {
    std::string name;
    // Spliced in after the shard count, so a non-empty value has to begin with a comma.
    std::string local_extra;  // makes the target collection automatic or not
    bool recreated;
  } cases[] = {
      {"plain", "", true},
      {"flagged", R"(,"isPryneChild":true)", false},
      {"_local_g", "", false},
      {"_to_g", "", false},
      {"_from_g", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseDiff d = Diff(R"({"collections":[{"parameters":{"name":")" + c.name + R"(","numberOfShards":4}}]})",
                          R"({"collections":[{"parameters":{"name":")" + c.name + R"(","numberOfShards":3)" +
                              c.local_extra + "}}]}");
    if (c.recreated) {
      EXPECT_EQ(Names(d.recreate), (Names_{c.name}));
      // The old value is the target's and the new one the source's, hence from 3 to 4.
      EXPECT_EQ(d.reasons[c.name], "immutable property \"NumberOfShards\" has changed from 3 to 4");
      EXPECT_TRUE(d.changed.empty());
    } else {
      EXPECT_TRUE(d.recreate.empty());
      EXPECT_TRUE(d.reasons.empty());
      ASSERT_TRUE(d.changed.contains(c.name));
      // For an automatic collection the diff stores just the name of the immutable property and
      // moves on. It does not compare mutable properties or indexes, which is why both index lists
      // are empty below.
      EXPECT_EQ(d.changed[c.name].changes, (Names_{"NumberOfShards"}));
      EXPECT_TRUE(d.changed[c.name].idxAdded.empty() && d.changed[c.name].idxRemoved.empty());
    }
    EXPECT_TRUE(d.unchanged.empty());
  }
}

TEST(DatabaseDiff, MutableChangesAndIndexesMakeAChangedEntry) {
  // The persistent index on "a" matches despite its name "kept". The hash index exists only on the
  // source and must be added, and the geo index exists only on the target and must be removed.
  DatabaseDiff d = Diff(
      R"({"collections":[{"parameters":{"name":"c","waitForSync":true,"replicationFactor":3},
          "indexes":[{"type":"persistent","fields":["a"]},{"type":"hash","fields":["b"]}]}]})",
      R"({"collections":[{"parameters":{"name":"c","replicationFactor":2},
          "indexes":[{"type":"persistent","fields":["a"],"name":"kept"},{"type":"geo","fields":["g"]}]}]})");
  ASSERT_TRUE(d.changed.contains("c"));
  const diffCollection& c = d.changed["c"];
  // The order is that of the property comparison and not of the JSON, where waitForSync comes
  // first.
  EXPECT_EQ(c.changes, (Names_{"ReplicationFactor", "WaitForSync"}));
  ASSERT_EQ(c.idxAdded.size(), 1u);
  EXPECT_EQ(*c.idxAdded[0].GetType(), "hash");
  ASSERT_EQ(c.idxRemoved.size(), 1u);
  EXPECT_EQ(*c.idxRemoved[0].GetType(), "geo");
  EXPECT_EQ(c.remote.Parameters.WaitForSync, true);
  // The target's text leaves waitForSync out, which reads as false and so differs from the
  // source's true.
  EXPECT_EQ(c.local.Parameters.WaitForSync, false);

  // The index has no type, so looking it up fails. "c" must be on the target as well: a collection
  // the target lacks is added without its indexes being compared.
  auto bad = getDatabaseDiff(DiffInventory(R"({"collections":[{"parameters":{"name":"c"},"indexes":[{"fields":["a"]}]}]})"),
                             DiffInventory(R"({"collections":[{"parameters":{"name":"c"}}]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("FindIndex failed for {\"fields\":[\"a\"]}")) << bad.error().Text();
}

// The first walk lists "own" and "p" for their own changes. The walk for followers then appends
// "own", "f", "ff" and "fresh", and removing repeats leaves own, p, f, ff, fresh. "ff" is caught
// because "f" stands before it and was marked in the same walk.
TEST(DatabaseDiff, FollowersOfARecreatedPrototypeAreRecreatedOnceEachAndNewOnesAddedToo) {
  // "p" changes its shard count; "f" follows it, "ff" follows "f", "own"
  // follows "p" and has an immutable change of its own, "fresh" follows "p"
  // and is new on the target, "free" follows nobody.
  DatabaseDiff d = Diff(
      R"({"collections":[
          {"parameters":{"name":"own","distributeShardsLike":"p","shardingStrategy":"hash"}},
          {"parameters":{"name":"p","numberOfShards":4}},
          {"parameters":{"name":"f","distributeShardsLike":"p"}},
          {"parameters":{"name":"ff","distributeShardsLike":"f"}},
          {"parameters":{"name":"fresh","distributeShardsLike":"p"}},
          {"parameters":{"name":"free","waitForSync":true}}]})",
      R"({"collections":[
          {"parameters":{"name":"own","distributeShardsLike":"p"}},
          {"parameters":{"name":"p","numberOfShards":3}},
          {"parameters":{"name":"f","distributeShardsLike":"p"}},
          {"parameters":{"name":"ff","distributeShardsLike":"f"}},
          {"parameters":{"name":"free"}}]})");
  // Each collection is re-created once, where the diff first named it
  // ("own" would be listed twice); the new follower is both added and
  // re-created.
  EXPECT_EQ(Names(d.recreate), (Names_{"own", "p", "f", "ff", "fresh"}));
  EXPECT_EQ(Names(d.added), (Names_{"fresh"}));
  const std::string follower = "collection must be recreated because it must be distributed like a collection \"p\", "
                               "which is marked for recreation too";
  EXPECT_EQ(d.reasons["p"], "immutable property \"NumberOfShards\" has changed from 3 to 4");
  // The follower's reason replaces the earlier one about the sharding strategy, since the walk for
  // followers runs later.
  EXPECT_EQ(d.reasons["own"], follower);
  EXPECT_EQ(d.reasons["f"], follower);
  EXPECT_EQ(d.reasons["fresh"], follower);
  EXPECT_EQ(d.reasons["ff"], "collection must be recreated because it must be distributed like a collection \"f\", "
                             "which is marked for recreation too");
  // "f" and "ff" had no difference of their own and were first filed as unchanged. Marking them as
  // followers took them out again, so the check after this one finds that map empty.
  EXPECT_EQ(Keys(d.changed), (Names_{"free"}));
  EXPECT_TRUE(d.unchanged.empty());
}

// "same" has its members in another order on each side and must not be reported, whereas "diff"
// has another value for "p" and must be.
TEST(ViewDiff, AddedChangedAndRemovedViews) {
  auto d = diffDatabaseInventoryForViews(
      DiffInventory(R"({"views":[{"name":"same","type":"x","p":{"a":1,"b":2}},{"name":"new"},{"name":"diff","p":1}]})"),
      DiffInventory(R"({"views":[{"name":"gone"},{"name":"diff","p":2},{"p":{"b":2,"a":1},"type":"x","name":"same"}]})"));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  ASSERT_EQ(d->added.size(), 1u);
  EXPECT_EQ(d->added[0].GetNameUnsafe(), "new");
  ASSERT_EQ(d->removed.size(), 1u);
  EXPECT_EQ(d->removed[0].GetNameUnsafe(), "gone");
  ASSERT_EQ(d->changed.size(), 1u);
  // The entry keeps both definitions, the source's with 1 and the target's with 2. A mix-up of the
  // sides would pass the count above but fail here.
  EXPECT_EQ(d->changed[0].remote.object().ToJSON(), R"({"name":"diff","p":1})");
  EXPECT_EQ(d->changed[0].local.object().ToJSON(), R"({"name":"diff","p":2})");

  // A view without a name, or with one that is not a string, fails the whole comparison. The third
  // pair has no source views, so its error can only come from the walk over the target's views.
  for (auto [remote, local] : {std::pair{R"({"views":[{"type":"x"}]})", R"({})"},
                               std::pair{R"({"views":[{"name":1}]})", R"({})"},
                               std::pair{R"({})", R"({"views":[{"type":"x"}]})"}}) {
    auto bad = diffDatabaseInventoryForViews(DiffInventory(remote), DiffInventory(local));
    EXPECT_FALSE(bad.has_value()) << remote << " " << local;
  }
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
