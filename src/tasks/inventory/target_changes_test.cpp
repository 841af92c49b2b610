// Collection, view and index changes against an emulated target cluster,
// with a fake of the worker's masters that records the shard requests.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/inventory/metrics.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"

namespace vivodareze::tasks::inventory {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using testing::EmulatorCluster;
using testing::FakeMaster;

// Wraps one collection's JSON in a one-element "collections" array, so the tests read it through
// the same parser as a database inventory. The doubled braces are literal braces to fmt. Fragments
// that hold nothing but "indexes" are passed too, where a test needs only index definitions. JSON
// that does not parse marks the test as failed and yields an empty collection.
sorveldb::InventoryCollection Collection(std::string_view json) {
  auto inv = sorveldb::ReadDatabaseInventory(fmt::format(R"({{"collections":[{}]}})", json));
  EXPECT_TRUE(inv.has_value()) << inv.error().Text();
  return inv ? inv->Collections.at(0) : sorveldb::InventoryCollection{};
}

// Text that does not parse marks the test as failed and gives a view over an empty object, so the
// caller still gets a value.
sorveldb::InventoryView TargetView(std::string_view json) {
  auto o = json::FreeObject::Parse(json);
  EXPECT_TRUE(o.has_value()) << o.error().Text();
  return sorveldb::InventoryView(o.value_or(json::FreeObject{}));
}

// The database part is fixed to "shop", the one Start creates. The shard is named by its position,
// not by an id: ShardPath("big", 0) gives "/_api/sync/database/shop/collection/big/shard/0".
std::string ShardPath(std::string_view collection, int shard) {
  return fmt::format("/_api/sync/database/shop/collection/{}/shard/{}", collection, shard);
}

// Tests call Start themselves instead of relying on SetUp, because the number of DB servers and
// the allowed replication factor differ between them. The task under test writes to the emulated
// cluster and sends its shard requests to the fake master, so a test checks the outcome on both
// sides.
class TargetChanges : public ::testing::Test {
 protected:
  // The cluster and the master come first because the task's options take both. The database is
  // made last, through the cluster's client, and has to exist before a test adds a collection or
  // view to it.
  void Start(int dbservers = 3, int64_t max_replication_factor = 3) {
    auto cluster = EmulatorCluster::Start(dbservers);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
    cluster_ = *cluster;
    auto master = FakeMaster::Start();
    ASSERT_TRUE(master.has_value()) << master.error().Text();
    master_ = std::move(*master);
    log_ = std::make_shared<log::MemoryWriter>();
    log::LoggerOptions lo;
    // The fixture keeps a share of this writer, which is how Logged can read what the task wrote.
    // The JSON format is why tests can look for a field such as "supported-max":2 in the text.
    lo.outputs.push_back(log::Output{log::Format::kJSON, false, log_});
    task_ = std::make_unique<receiveInventory>(ReceiveInventoryOptions{
        .cluster = cluster_,
        .masterClient = master_->Client(),
        .minReplicationFactor = 1,
        .maxReplicationFactor = max_replication_factor,
        .log = log::Logger(lo).WithLevel(log::Level::kDebug),
    });
    auto db = cluster_->Client()->ClientV2()->CreateDatabase(ctx_, "shop", nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
  }

  // Reads the inventory anew on each call, so a test has to call it again to see the effect of a
  // later change.
  sorveldb::DatabaseInventory Target() {
    auto inv = cluster_->GetDatabaseInventory(ctx_, "shop");
    EXPECT_TRUE(inv.has_value()) << inv.error().Text();
    return inv.value_or(sorveldb::DatabaseInventory{});
  }
  // Null when the inventory has no collection of that name. Tests that hold on to the pointer also
  // keep the inventory in a variable; the others copy what they need within the same expression.
  const sorveldb::InventoryCollection* OnTarget(const sorveldb::DatabaseInventory& inv, std::string_view name) {
    return inv.CollectionByName(name);
  }
  // The method tells the two kinds of request apart: POST asks for a shard's synchronization,
  // DELETE cancels it. The list covers the whole test so far, so a repeated request shows up as a
  // second entry.
  std::vector<std::string> Paths(std::string_view method) { return master_->Paths(method); }
  bool Logged(std::string_view text) { return log_->Text().find(text) != std::string::npos; }
  // Goes through the task and not straight to the cluster, so it also triggers the shard requests
  // that the tests count.
  void AddOnTarget(std::string_view json) { ASSERT_TRUE(task_->addCollection(ctx_, *db_, Collection(json))); }

  Context ctx_ = Context::Background();
  std::shared_ptr<EmulatorCluster> cluster_;
  std::unique_ptr<FakeMaster> master_;
  std::shared_ptr<log::MemoryWriter> log_;
  std::unique_ptr<receiveInventory> task_;
  std::shared_ptr<::vivodareze::quorvex::v2::sorveldb::Database> db_;
};

TEST_F(TargetChanges, AddedCollectionIsClampedAndEveryShardRequestedAtMostFiveAtATime) {
  Start(/*dbservers=*/3, /*max_replication_factor=*/3);
  // Each request is held until five are in flight (or all twelve came), so
  // a caller that sent more at once would show it.
  master_->SetHandler([&](const TestRequest&) {
    // Twelve shards in groups of five leave a remainder of two, which could never bring five in
    // flight by themselves. The total of twelve lets those last ones go.
    master_->WaitForInFlight(kShardSyncsInFlight, 12);
    return TestResponse{200, "{}"};
  });
  // Counters are compared with a value read beforehand, since other tests in the same process may
  // have raised them.
  double too_high = ReplicationFactorTooHigh().Value();
  AddOnTarget(R"({"parameters":{"name":"big","type":2,"numberOfShards":12,"replicationFactor":5,
                  "minReplicationFactor":4},"isReady":true})");
  auto inv = Target();
  const auto* big = OnTarget(inv, "big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Parameters.ReplicationFactor(), 3);
  // The source asks for a minimum of 4, which would exceed the factor once that is lowered from 5
  // to 3, so the minimum comes down to 3 as well.
  EXPECT_EQ(big->Parameters.MinReplicationFactor, 3);
  EXPECT_EQ(big->Parameters.NumberOfShards, 12);
  EXPECT_TRUE(Logged("Adjusted replication factor to allowed value"));
  // Lowering the factor is logged but not counted: the resulting 3 fits the three DB servers.
  EXPECT_EQ(ReplicationFactorTooHigh().Value(), too_high);

  std::vector<std::string> posts = Paths("POST");
  // Twelve requests in total, with each of the twelve paths among them, means exactly one request
  // per shard. The order is left open because the requests overlap.
  std::set<std::string> distinct(posts.begin(), posts.end());
  ASSERT_EQ(posts.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(distinct.contains(ShardPath("big", i))) << i;
  // Equality shows that the limit is respected and also reached; sending the requests one by one
  // would fail here.
  EXPECT_EQ(master_->MaxInFlight(), kShardSyncsInFlight);
}

TEST_F(TargetChanges, ReplicationFactorWarningsAndCounters) {
  // The allowed factor of 3 is above the two DB servers on purpose. A factor of 3 then passes
  // unclamped but is still more than the cluster can hold, which is the case that gets counted.
  Start(/*dbservers=*/2, /*max_replication_factor=*/3);
  double too_high = ReplicationFactorTooHigh().Value(), one = ReplicationFactorOne().Value();
  AddOnTarget(R"({"parameters":{"name":"three","type":2,"numberOfShards":1,"replicationFactor":3}})");
  EXPECT_EQ(ReplicationFactorTooHigh().Value(), too_high + 1);
  EXPECT_TRUE(Logged(R"("supported-max":2)"));
  EXPECT_TRUE(Logged("Replication factor is higher than the number of DB servers in a cluster"));
  AddOnTarget(R"({"parameters":{"name":"outrider","type":2,"numberOfShards":1,"replicationFactor":"outrider"}})");
  AddOnTarget(R"({"parameters":{"name":"one","type":2,"numberOfShards":1,"replicationFactor":1}})");
  // Neither the textual factor nor the factor of 1 counts as too high, so the counter stays one
  // above its start.
  EXPECT_EQ(ReplicationFactorTooHigh().Value(), too_high + 1);
  EXPECT_EQ(ReplicationFactorOne().Value(), one + 1);
  EXPECT_TRUE(Logged("Replication factor of 1 is considered unsafe in cluster environments."));
  auto inv = Target();
  // The warning does not change the definition: the collection keeps factor 3 on two servers. The
  // textual factor reads back as -1.
  EXPECT_EQ(OnTarget(inv, "three")->Parameters.ReplicationFactor(), 3);
  EXPECT_EQ(OnTarget(inv, "outrider")->Parameters.ReplicationFactor(), -1);
}

TEST_F(TargetChanges, FollowerIsMadeLikeItsPrototype) {
  Start();
  // The prototype is added first, so that it exists when the follower refers to it.
  AddOnTarget(R"({"parameters":{"name":"p","type":2,"numberOfShards":2,"replicationFactor":2}})");
  AddOnTarget(R"({"parameters":{"name":"f","type":3,"numberOfShards":7,"replicationFactor":3,
                  "distributeShardsLike":"p"}})");
  auto inv = Target();
  const auto* f = OnTarget(inv, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Parameters.DistributeShardsLike, "p");
  // The follower's own 7 shards and factor 3 give way to the prototype's 2 and 2.
  EXPECT_EQ(f->Parameters.NumberOfShards, 2);
  EXPECT_EQ(f->Parameters.ReplicationFactor(), 2);
  // Its shard requests follow the source definition.
  EXPECT_EQ(Paths("POST").size(), 2u + 7u);
}

TEST_F(TargetChanges, JobsLiveInTheBackupWhileShardRequestsNameTheSource) {
  Start();
  AddOnTarget(R"({"parameters":{"name":"_jobs","type":2,"isSystem":true,"numberOfShards":1}})");
  AddOnTarget(R"({"parameters":{"name":"_queuesbackup","type":2,"isSystem":true,"numberOfShards":1}})");
  auto inv = Target();
  ASSERT_NE(OnTarget(inv, "_jobsbackup"), nullptr);
  EXPECT_EQ(OnTarget(inv, "_queuesbackup"), nullptr);
  // One request in all: "_queuesbackup" coming from the source is neither created nor has its
  // shard asked for.
  EXPECT_EQ(Paths("POST"), std::vector<std::string>{ShardPath("_jobs", 0)});

  // A change lands on the backup; the shards are asked for by the source name.
  diffCollection d{Collection(R"({"parameters":{"name":"_jobs","type":2,"isSystem":true,"numberOfShards":1,
                                  "waitForSync":true}})"),
                   *OnTarget(inv, "_jobsbackup"), {}, {}, {"WaitForSync"}};
  // The local side of the difference is the backup collection and the remote side is "_jobs", so
  // the update has to map one name to the other.
  ASSERT_TRUE(task_->updateCollection(ctx_, *db_, d));
  EXPECT_TRUE(OnTarget(Target(), "_jobsbackup")->Parameters.WaitForSync);
  // The update asks for the shard again, hence the same path twice.
  EXPECT_EQ(Paths("POST"), (std::vector<std::string>{ShardPath("_jobs", 0), ShardPath("_jobs", 0)}));

  // Protected collections have their shards' synchronization cancelled but stay.
  for (const char* name : {"_jobs", "_graphs"}) {
    // "_graphs" was not added by this test; it is there with the database, and the last check
    // relies on that.
    auto params = Collection(fmt::format(R"({{"parameters":{{"name":"{}","isSystem":true,"numberOfShards":1}}}})",
                                         name)).Parameters;
    ASSERT_TRUE(task_->removeCollection(ctx_, *db_, "does not exist on the source data center", params));
  }
  EXPECT_EQ(Paths("DELETE"), (std::vector<std::string>{ShardPath("_jobs", 0), ShardPath("_graphs", 0)}));
  inv = Target();
  EXPECT_NE(OnTarget(inv, "_jobsbackup"), nullptr);
  EXPECT_NE(OnTarget(inv, "_graphs"), nullptr);
}

TEST_F(TargetChanges, AutomaticCollectionsAreNeverMadeButTheirShardsAreAskedFor) {
  Start();
  AddOnTarget(R"({"parameters":{"name":"_local_g","type":2,"isSystem":true,"numberOfShards":2}})");
  EXPECT_EQ(OnTarget(Target(), "_local_g"), nullptr);
  auto posts = Paths("POST");
  // Compared as a set because the order in which the two requests arrive is not fixed.
  EXPECT_EQ(std::set<std::string>(posts.begin(), posts.end()),
            (std::set<std::string>{ShardPath("_local_g", 0), ShardPath("_local_g", 1)}));
}

TEST_F(TargetChanges, IndexesAreEnsuredInTheBackgroundExceptPrimaryAndMissingOnesAreNoError) {
  Start();
  AddOnTarget(R"({"parameters":{"name":"c","type":2,"numberOfShards":1},
                  "indexes":[{"id":"1/0","type":"primary","fields":["_key"]},
                             {"id":"1/5","type":"persistent","fields":["x"],"name":"byX"}]})");
  auto ensured = cluster_->EnsuredIndexes();
  // Two indexes were given and one is recorded, so the primary index never reached EnsureIndex.
  // The source definition has no "inBackground"; the task adds it.
  ASSERT_EQ(ensured.size(), 1u);
  EXPECT_NE(ensured[0].find(R"("type":"persistent")"), std::string::npos) << ensured[0];
  EXPECT_NE(ensured[0].find(R"("inBackground":true)"), std::string::npos) << ensured[0];

  auto inv = Target();
  const auto* c = OnTarget(inv, "c");
  ASSERT_NE(c, nullptr);
  // The definition looked up has only a type and fields, yet it has to match the index made from
  // id "1/5" and name "byX".
  auto byX = c->FindIndex(Collection(R"({"indexes":[{"type":"persistent","fields":["x"]}]})").Indexes[0]);
  ASSERT_TRUE(byX.has_value() && byX->second);

  // The source dropped "x" and added "y"; the target's definition also lists
  // an index that is gone from the target meanwhile.
  sorveldb::InventoryCollection local = *c;
  auto vanished = json::FreeObject::Parse(R"({"id":"c/424242","type":"persistent","fields":["z"]})");
  local.Indexes.emplace_back(std::move(*vanished));
  // Built by hand: "y" is to be added, "x" and "z" are to be removed, and no property changes.
  // Since "z" exists only in the local copy, its removal finds nothing on the target, and the
  // update must succeed all the same.
  diffCollection d{Collection(R"({"parameters":{"name":"c","type":2,"numberOfShards":1},
                                  "indexes":[{"type":"persistent","fields":["y"]}]})"),
                   local,
                   Collection(R"({"indexes":[{"type":"persistent","fields":["y"]}]})").Indexes,
                   Collection(R"({"indexes":[{"type":"persistent","fields":["x"]},
                                             {"type":"persistent","fields":["z"]}]})").Indexes,
                   {}};
  auto updated = task_->updateCollection(ctx_, *db_, d);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  inv = Target();
  // Looked up again because inv now holds a new inventory.
  c = OnTarget(inv, "c");
  auto x = c->FindIndex(d.idxRemoved[0]);
  auto y = c->FindIndex(d.idxAdded[0]);
  EXPECT_FALSE(x->second);
  EXPECT_TRUE(y->second);
}

TEST_F(TargetChanges, PropertiesChangeInPlaceAndTheRestIsOnlyReported) {
  Start(/*dbservers=*/3, /*max_replication_factor=*/3);
  AddOnTarget(R"({"parameters":{"name":"c","type":2,"numberOfShards":1,"replicationFactor":2}})");
  auto local = *OnTarget(Target(), "c");
  // The factor 5 and minimum 4 are above the allowed 3, so an update has to clamp them just as
  // adding does. "doCompact" is there as a property that cannot be changed in place.
  auto remote = Collection(R"({"parameters":{"name":"c","type":2,"numberOfShards":1,"replicationFactor":5,
      "minReplicationFactor":4,"waitForSync":true,"writeConcern":2,"doCompact":true,
      "computedValues":[{"name":"v","expression":"RETURN 1","overwrite":true}]}})");
  auto d = diffInventoryCollection(remote, local);
  ASSERT_TRUE(d.has_value());
  // Both index lists are empty, which limits the update to the properties that the comparison
  // found.
  ASSERT_TRUE(task_->updateCollection(ctx_, *db_, diffCollection{remote, local, {}, {}, d->changes}));
  auto now = *OnTarget(Target(), "c");
  EXPECT_EQ(now.Parameters.ReplicationFactor(), 3);
  EXPECT_EQ(now.Parameters.MinReplicationFactor, 3);
  EXPECT_TRUE(now.Parameters.WaitForSync);
  EXPECT_EQ(now.Parameters.WriteConcern, 2);
  EXPECT_NE(now.Parameters.ComputedValues.text.find("RETURN 1"), std::string::npos);
  EXPECT_TRUE(Logged("not all properties were applied locally"));  // "DoCompact"

  // A change list of what cannot be applied in place sends nothing.
  log_ = std::make_shared<log::MemoryWriter>();
  // An unchanged plan version serves as the sign that no change reached the cluster.
  int64_t plan = Target().PlanVersion();
  auto compact = now;
  compact.Parameters.DoCompact = true;
  ASSERT_TRUE(task_->updateCollection(ctx_, *db_, diffCollection{compact, now, {}, {}, {"DoCompact"}}));
  EXPECT_EQ(Target().PlanVersion(), plan);
}

TEST_F(TargetChanges, ViewsAreAddedUpdatedInPlaceAndRemoved) {
  Start();
  ASSERT_TRUE(task_->addView(ctx_, *db_, TargetView(R"({"name":"v","type":"sorvelsearch","cleanupIntervalStep":2})")));
  auto inv = Target();
  auto v = inv.ViewByName("v");
  ASSERT_TRUE(v.has_value() && v->has_value());
  ASSERT_TRUE(task_->updateView(ctx_, *db_, TargetView(R"({"name":"v","type":"sorvelsearch","cleanupIntervalStep":7})")));
  v = Target().ViewByName("v");
  ASSERT_TRUE(v.has_value() && v->has_value());
  // raw() gives the JSON text of the value, hence the comparison with a string.
  EXPECT_EQ((*v)->object().Find("cleanupIntervalStep")->raw(), "7");
  ASSERT_TRUE(task_->removeView(ctx_, *db_, TargetView(R"({"name":"v"})")));
  v = Target().ViewByName("v");
  // Two levels: the outer value says that the lookup worked, the inner one whether there is such a
  // view.
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_value());
  // Already gone: nothing to do.
  EXPECT_TRUE(task_->removeView(ctx_, *db_, TargetView(R"({"name":"v"})")));
  // A view without a name is refused.
  EXPECT_FALSE(task_->addView(ctx_, *db_, TargetView(R"({"type":"sorvelsearch"})")));
}

TEST_F(TargetChanges, CollectionIsDroppedOnlyAfterEveryCancellationWasAnswered) {
  Start();
  AddOnTarget(R"({"parameters":{"name":"gone","type":2,"numberOfShards":8}})");
  auto params = OnTarget(Target(), "gone")->Parameters;
  // Atomic because the handler runs for several requests at once.
  std::atomic<int> seen_missing{0};
  master_->SetHandler([&](const TestRequest& r) {
    master_->WaitForInFlight(kShardCancellationsInFlight, 8 + 1);
    // Checked while a cancellation is still unanswered, so a collection dropped too early would be
    // noticed. A failed lookup counts as missing too.
    auto exists = db_->CollectionExists(ctx_, "gone");
    if (!exists.has_value() || !*exists) ++seen_missing;
    // A shard that is not synchronized answers 404, which counts as done.
    bool even = (r.Path().back() - '0') % 2 == 0;
    // The last character of the path is the shard's digit, which works because the eight shards
    // are 0 to 7. Shards 0, 2, 4 and 6 answer 404, the others 200.
    return even ? TestResponse{404, R"({"error":"not found"})"} : TestResponse{200, "{}"};
  });
  auto removed = task_->removeCollection(ctx_, *db_, "does not exist on the source data center", params);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(Paths("DELETE").size(), 8u);
  EXPECT_EQ(seen_missing.load(), 0);
  EXPECT_LE(master_->MaxInFlight(), kShardCancellationsInFlight);
  EXPECT_EQ(OnTarget(Target(), "gone"), nullptr);
}

TEST_F(TargetChanges, AFailedCancellationKeepsTheCollection) {
  Start();
  AddOnTarget(R"({"parameters":{"name":"kept","type":2,"numberOfShards":3}})");
  auto params = OnTarget(Target(), "kept")->Parameters;
  master_->SetHandler([](const TestRequest& r) {
    // Only shard 1 of the three is refused; one failure has to be enough to keep the collection.
    return r.Path().ends_with("/1") ? TestResponse{400, R"({"error":"no"})"} : TestResponse{200, "{}"};
  });
  auto removed = task_->removeCollection(ctx_, *db_, "need to recreate", params);
  ASSERT_FALSE(removed.has_value());
  // The refusal surfaces as an exceeded cancellation timeout, not as the master's own 400 answer.
  EXPECT_NE(removed.error().Text().find("cancellation timeout 1m0s exceeded"), std::string::npos)
      << removed.error().Text();
  EXPECT_NE(OnTarget(Target(), "kept"), nullptr);
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
