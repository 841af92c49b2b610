// One announced database applied to an emulated target, read from an
// emulated source.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/index.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"

namespace vivodareze::tasks::inventory {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using testing::EmulatorCluster;
using testing::FakeMaster;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

// Gives each test its own pair of emulated clusters, a fake master that records the requests it
// receives, and a task wired to the target and that master. The task is never given the source: a
// test reads the source through Announced and passes the result in, as an announcement would
// arrive.
class DatabaseUpdate : public ::testing::Test {
 protected:
  // The ASSERT macros matter here, because a fatal failure in SetUp keeps GoogleTest from running
  // the test body with null clusters.
  void SetUp() override {
    auto source = EmulatorCluster::Start(3);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    source_ = *source;
    auto target = EmulatorCluster::Start(3);
    ASSERT_TRUE(target.has_value()) << target.error().Text();
    target_ = *target;
    auto master = FakeMaster::Start();
    ASSERT_TRUE(master.has_value()) << master.error().Text();
    master_ = std::move(*master);
    task_ = std::make_unique<receiveInventory>(ReceiveInventoryOptions{
        .cluster = target_, .masterClient = master_->Client(), .minReplicationFactor = 1, .maxReplicationFactor = 3});
  }

  // Uses EXPECT because the ASSERT macros only work in functions that return void.
  std::shared_ptr<v2::Database> Create(EmulatorCluster& cluster, const std::string& name) {
    auto db = cluster.Client()->ClientV2()->CreateDatabase(ctx_, name, nullptr);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return db.value_or(nullptr);
  }
  // A follower is created with 0 shards and a prototype in "like", and its shard count then comes
  // from the prototype. A fatal failure in here leaves this helper only, and the calling test goes
  // on.
  void CreateCollection(v2::Database& db, const std::string& name, int shards, const std::string& like = "",
                        int64_t type = 0) {
    v2::CreateCollectionProperties props;
    props.NumberOfShards = shards;
    props.DistributeShardsLike = like;
    props.Type = type;
    auto c = db.CreateCollection(ctx_, name, &props);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
  }
  // Reads the source anew on each call, so collections created since the last call are included.
  DatabaseInventory Announced(const std::string& name) {
    auto inv = source_->GetDatabaseInventory(ctx_, name);
    EXPECT_TRUE(inv.has_value()) << inv.error().Text();
    return DatabaseInventory{name, inv.value_or(sorveldb::DatabaseInventory{})};
  }
  sorveldb::DatabaseInventory Target(const std::string& name) {
    auto inv = target_->GetDatabaseInventory(ctx_, name);
    EXPECT_TRUE(inv.has_value()) << inv.error().Text();
    return inv.value_or(sorveldb::DatabaseInventory{});
  }
  std::vector<std::string> Paths(std::string_view method) { return master_->Paths(method); }

  Context ctx_ = Context::Background();
  std::shared_ptr<EmulatorCluster> source_, target_;
  std::unique_ptr<FakeMaster> master_;
  std::unique_ptr<receiveInventory> task_;
};

// Starts with no "shop" on the target, so the update takes the path that creates the database
// before it compares anything.
TEST_F(DatabaseUpdate, AMissingDatabaseIsMadeWithEverythingInIt) {
  auto shop = Create(*source_, "shop");
  CreateCollection(*shop, "p", 2);
  CreateCollection(*shop, "f", 0, "p");
  CreateCollection(*shop, "c", 1);
  auto c = shop->Collection(ctx_, "c");
  ASSERT_TRUE(c.has_value());
  v2::CreatePersistentIndexOptions index;
  index.Name = "byX";
  ASSERT_FALSE((*c)->EnsurePersistentIndex(ctx_, std::vector<std::string>{"x"}, &index).error);

  auto applied = task_->updateDatabase(ctx_, Announced("shop"));
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  auto target = Target("shop");
  for (const char* name : {"p", "f", "c"}) EXPECT_NE(target.CollectionByName(name), nullptr) << name;
  EXPECT_EQ(target.CollectionByName("f")->Parameters.DistributeShardsLike, "p");
  EXPECT_EQ(target.CollectionByName("p")->Parameters.NumberOfShards, 2);
  auto wanted = Announced("shop").Inventory.CollectionByName("c")->Indexes;
  // Guards the access to the first element below.
  ASSERT_FALSE(wanted.empty());
  EXPECT_TRUE(target.CollectionByName("c")->FindIndex(wanted[0])->second);
  // Every shard of the user collections and of the synchronized system
  // collections is asked for.
  auto posts = Paths("POST");
  // A set, because neither the order of the requests nor repeats matter here. With 2 shards in
  // "p", shard 1 is the last one, and "f" has a shard 1 only because it took its count from "p".
  std::set<std::string> asked(posts.begin(), posts.end());
  EXPECT_TRUE(asked.contains("/_api/sync/database/shop/collection/p/shard/1"));
  EXPECT_TRUE(asked.contains("/_api/sync/database/shop/collection/f/shard/1"));
  // The master is asked under the source's name "_jobs", while the target keeps that collection as
  // "_jobsbackup", which the next check looks for.
  EXPECT_TRUE(asked.contains("/_api/sync/database/shop/collection/_jobs/shard/0"));
  EXPECT_NE(target.CollectionByName("_jobsbackup"), nullptr);

  // Applying the same announcement again changes nothing on the target.
  int64_t plan = target.PlanVersion();
  ASSERT_TRUE(task_->updateDatabase(ctx_, Announced("shop")));
  EXPECT_EQ(Target("shop").PlanVersion(), plan);
}

// "p" has 2 shards on the source and 3 on the target, so it is re-created and takes its follower
// "f" with it, while "extra" exists only on the target and is removed.
TEST_F(DatabaseUpdate, ReCreationDropsFollowersFirstAndRemovalsWaitForTheMasters) {
  auto src = Create(*source_, "shop");
  CreateCollection(*src, "p", 2);
  CreateCollection(*src, "f", 0, "p");
  auto dst = Create(*target_, "shop");
  CreateCollection(*dst, "p", 3);
  CreateCollection(*dst, "f", 0, "p");
  CreateCollection(*dst, "extra", 2);
  // Atomic, since the fake master may run its handler on another thread than the test.
  std::atomic<int> extra_gone_early{0};
  master_->SetHandler([&](const TestRequest& r) {
    // At each cancellation for "extra" the collection must still exist. A lookup that fails also
    // counts as gone too early, so a broken check can't pass unnoticed. The 404 answer must not
    // stop the removal.
    if (r.method == "DELETE" && r.Path().find("/collection/extra/") != std::string::npos) {
      auto exists = dst->CollectionExists(ctx_, "extra");
      if (!exists.has_value() || !*exists) ++extra_gone_early;
      return TestResponse{404, R"({"error":"not found"})"};
    }
    return TestResponse{200, "{}"};
  });
  auto applied = task_->updateDatabase(ctx_, Announced("shop"));
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  auto target = Target("shop");
  ASSERT_NE(target.CollectionByName("p"), nullptr);
  EXPECT_EQ(target.CollectionByName("p")->Parameters.NumberOfShards, 2);
  ASSERT_NE(target.CollectionByName("f"), nullptr);
  // "f" was made with 0 shards of its own, so a count of 2 shows that it was made again after the
  // new "p" and not left with the old one's 3.
  EXPECT_EQ(target.CollectionByName("f")->Parameters.NumberOfShards, 2);
  EXPECT_EQ(target.CollectionByName("extra"), nullptr);
  EXPECT_EQ(extra_gone_early.load(), 0);
  auto deletes = Paths("DELETE");
  std::set<std::string> cancelled(deletes.begin(), deletes.end());
  EXPECT_TRUE(cancelled.contains("/_api/sync/database/shop/collection/extra/shard/1"));
  EXPECT_TRUE(cancelled.contains("/_api/sync/database/shop/collection/p/shard/1"));
  EXPECT_TRUE(cancelled.contains("/_api/sync/database/shop/collection/f/shard/0"));
}

// The diff's lists around a re-created prototype "p": "fresh" follows it and
// is new on the target, so it is both added and re-created; "own" follows it
// and has an immutable change of its own, so the diff would name it twice
// for re-creation, and is re-created once. One pass brings the target in
// line.
TEST_F(DatabaseUpdate, FollowersOfARecreatedPrototypeComeBackInOnePass) {
  auto src = Create(*source_, "shop");
  CreateCollection(*src, "p", 2);
  CreateCollection(*src, "own", 0, "p", /*type=*/3);
  CreateCollection(*src, "fresh", 0, "p");
  auto dst = Create(*target_, "shop");
  CreateCollection(*dst, "p", 3);
  // Type 2 here against 3 on the source is the immutable change that "own" has apart from its
  // prototype's.
  CreateCollection(*dst, "own", 0, "p", /*type=*/2);
  auto applied = task_->updateDatabase(ctx_, Announced("shop"));
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  auto target = Target("shop");
  for (const char* name : {"p", "own", "fresh"}) {
    ASSERT_NE(target.CollectionByName(name), nullptr) << name;
    EXPECT_EQ(target.CollectionByName(name)->Parameters.NumberOfShards, 2) << name;
  }
  EXPECT_EQ(target.CollectionByName("own")->Parameters.Type, 3);
  auto deletes = Paths("DELETE");
  std::set<std::string> cancelled(deletes.begin(), deletes.end());
  // The target began without "fresh", so a cancellation for it can only come from a pass that
  // first added it and then dropped it for re-creation.
  EXPECT_TRUE(cancelled.contains("/_api/sync/database/shop/collection/fresh/shard/1")) << "made, then re-made";

  // Why "own" is re-created once: a second creation in the same pass, as a
  // list naming it twice would make, fails on the collection just made.
  const DatabaseInventory announced = Announced("shop");
  const auto* own = announced.Inventory.CollectionByName("own");
  ASSERT_NE(own, nullptr);
  // Calls addCollection directly, past the diff, since the diff would now find "own" in place and
  // not ask for it.
  auto again = task_->addCollection(ctx_, *dst, *own);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("CreateCollection failed"), std::string::npos) << again.error().Text();
}

// A removal whose shard cancellations the masters refuse keeps the
// collection, and the update fails naming why it was to go.
TEST_F(DatabaseUpdate, ARefusedRemovalNamesItsReason) {
  master_->SetHandler([](const TestRequest& r) {
    // Only the cancellations are refused, and with 400: a 404 is accepted in other tests here and
    // would let the removal go on.
    if (r.method == "DELETE") return TestResponse{400, R"({"error":"no"})"};
    return TestResponse{200, "{}"};
  });
  struct Case {
    const char* db;
    int source_shards;  // 0: not on the source
    const char* reason;
  };
  // The two cases reach the removal by different lists. "gone" lands in the removed list and gets
  // a fixed text, while "changed" lands in the re-creation list and takes its reason from the
  // diff, from the target's 3 shards to the source's 2.
  const Case cases[] = {
      {"gone", 0, R"(collection should have been removed, reason="does not exist locally": )"},
      {"changed", 2,
       R"(collection should have been removed, reason="immutable property "NumberOfShards" has changed from 3 to 2": )"},
  };
  for (const auto& c : cases) {
    auto src = Create(*source_, c.db);
    if (c.source_shards > 0) CreateCollection(*src, "c", c.source_shards);
    auto dst = Create(*target_, c.db);
    CreateCollection(*dst, "c", 3);
    auto applied = task_->updateDatabase(ctx_, Announced(c.db));
    ASSERT_FALSE(applied.has_value()) << c.db;
    // Only the beginning is compared, because the text of the underlying error follows the colon.
    EXPECT_TRUE(applied.error().Text().starts_with(c.reason)) << applied.error().Text();
    // The collection survives because the shards are cancelled before it is dropped.
    EXPECT_NE(Target(c.db).CollectionByName("c"), nullptr) << c.db;
  }
}

// The first half has the masters answer 404 to everything, which must count as cancelled. The
// second has them answer 400, which must stop the removal.
TEST_F(DatabaseUpdate, ObsoleteDatabasesGoOnlyAfterEveryShardWasCancelled) {
  auto old = Create(*target_, "old");
  CreateCollection(*old, "c", 3);
  Create(*target_, "kept");
  std::atomic<int> gone_early{0};
  master_->SetHandler([&](const TestRequest&) {
    auto exists = target_->Client()->ClientV2()->DatabaseExists(ctx_, "old");
    // Counts each request that arrives when "old" is already gone, so one premature drop is enough
    // to fail the test.
    if (!exists.has_value() || !*exists) ++gone_early;
    return TestResponse{404, R"({"error":"not found"})"};
  });
  // Empty inventories will do, as only the names are compared. "_system" has to be listed, or it
  // would be treated as obsolete as well.
  auto removed = task_->removeObsoleteDatabases(ctx_, {{"_system", {}}, {"kept", {}}});
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  auto deletes = Paths("DELETE");
  std::set<std::string> cancelled(deletes.begin(), deletes.end());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cancelled.contains(fmt::format("/_api/sync/database/old/collection/c/shard/{}", i))) << i;
  }
  EXPECT_EQ(gone_early.load(), 0);
  EXPECT_FALSE(*target_->Client()->ClientV2()->DatabaseExists(ctx_, "old"));
  EXPECT_TRUE(*target_->Client()->ClientV2()->DatabaseExists(ctx_, "kept"));

  // A cancellation the masters refuse keeps the database.
  Create(*target_, "refused");
  master_->SetHandler([](const TestRequest&) { return TestResponse{400, R"({"error":"no"})"}; });
  // "old" is gone by now, so "refused" is the one database left that the list does not name, and
  // the failure must come from it.
  EXPECT_FALSE(task_->removeObsoleteDatabases(ctx_, {{"_system", {}}, {"kept", {}}}).has_value());
  EXPECT_TRUE(*target_->Client()->ClientV2()->DatabaseExists(ctx_, "refused"));
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
