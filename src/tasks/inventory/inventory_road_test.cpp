// The inventory road in one process: the send task reads the emulated source
// and publishes into a queue, the receive task reads that queue and brings
// the emulated target in line.
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/index.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"
#include "tasks/inventory/testing/fake_queue.h"
#include "tasks/inventory/testing/waiting.h"
#include "tasks/inventory/testing/fake_status.h"

namespace vivodareze::tasks::inventory {
namespace {

using testing::EmulatorCluster;
using testing::FakeMaster;
using testing::Eventually;
using testing::FakeQueue;
using testing::FakeStatus;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

constexpr char kRoadChannel[] = "inventory-road";

sorveldb::InventoryView RoadView(std::string_view json) { return sorveldb::InventoryView(*json::FreeObject::Parse(json)); }

// Follows three rounds against a single in-memory queue: create, change, remove. The sender is
// called by hand with runOnce and the receiver runs on its own thread, so the checks on the target
// poll instead of reading once.
TEST(InventoryRoad, TheTargetFollowsTheSource) {
  Context ctx = Context::Background();
  auto source = EmulatorCluster::Start(3);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  // The target's own minimum replication factor is 2.
  auto target = EmulatorCluster::Start(3, 2);
  ASSERT_TRUE(target.has_value()) << target.error().Text();
  auto master = FakeMaster::Start();
  ASSERT_TRUE(master.has_value()) << master.error().Text();
  // The same object is the publisher's queue and the receiver's remoteMQ, which is what joins the
  // two tasks without a server between them.
  auto queue = std::make_shared<FakeQueue>();
  auto publisher = services::mqueue::util::NewPublisher(queue, kRoadChannel, nullptr);
  ASSERT_TRUE(publisher.has_value());
  testing::FakeController controller;
  SendInventoryOptions so{.cluster = *source, .masterClient = (*master)->Client(), .dataPublisher = *publisher,
                          .controller = &controller};
  so.task.Type = TaskTypeSendInventory;
  so.task.Channels.Data = kRoadChannel;
  auto sender = NewSendInventoryWorker(std::move(so));
  ASSERT_TRUE(sender.has_value());
  // The worker's own minimum is 1 and the target cluster's is 2, so the factor checked later tells
  // which of them took effect.
  ReceiveInventoryOptions ro{.cluster = *target,
                             .masterClient = (*master)->Client(),
                             .minReplicationFactor = 1,
                             .maxReplicationFactor = 3,
                             .statusAPI = std::make_shared<FakeStatus>(),
                             .remoteMQ = queue};
  ro.task.Type = TaskTypeReceiveInventory;
  ro.task.Channels.Data = kRoadChannel;
  auto receiver = NewReceiveInventoryWorker(std::move(ro));
  ASSERT_TRUE(receiver.has_value());
  auto running = std::async(std::launch::async, [&] { return (*receiver)->Run(); });
  // Stops the receiver if an ASSERT leaves the test early. Otherwise the destructor of the
  // std::async future would wait for a Run that does not end.
  runtime::testing::EndOnReturn end_running{running, [&] { (*receiver)->Stop(false); }};

  // The source: a database replicated to every server, a collection with an
  // index and a view.
  v2::CreateDatabaseOptions everywhere;
  everywhere.Options.ReplicationFactor = v2::ReplicationFactorJSON(-1);
  auto shop = (*source)->Client()->ClientV2()->CreateDatabase(ctx, "shop", &everywhere);
  ASSERT_TRUE(shop.has_value()) << shop.error().Text();
  v2::CreateCollectionProperties two;
  two.NumberOfShards = 2;
  auto c = (*shop)->CreateCollection(ctx, "c", &two);
  ASSERT_TRUE(c.has_value());
  v2::CreatePersistentIndexOptions by_x;
  by_x.Name = "byX";
  ASSERT_FALSE((*c)->EnsurePersistentIndex(ctx, std::vector<std::string>{"x"}, &by_x).error);
  ASSERT_TRUE((*source)->Client()->CreateView(ctx, **shop, RoadView(R"({"name":"v","type":"sorvelsearch","cleanupIntervalStep":2})")));

  // An inventory that cannot be read is treated as not ready, which covers the time before the
  // database exists on the target.
  auto on_target = [&](const std::function<bool(const sorveldb::DatabaseInventory&)>& check) {
    return Eventually([&] {
      auto inv = (*target)->GetDatabaseInventory(ctx, "shop");
      return inv.has_value() && check(*inv);
    });
  };
  // Gives the raw JSON text of the property, so a step of 2 is the string "2". A missing view, a
  // failed lookup and a missing property all give an empty string, which matches no expected step
  // and keeps the poll going.
  auto view_step = [](const sorveldb::DatabaseInventory& inv, std::string_view name) -> std::string {
    auto v = inv.ViewByName(name);
    if (!v || !v->has_value()) return "";
    const json::Value* step = (*v)->object().Find("cleanupIntervalStep");
    return step == nullptr ? "" : std::string(step->raw());
  };

  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  // Comparing the step with 2 shows that the view's properties were carried over, not just its
  // name.
  EXPECT_TRUE(on_target([&](const sorveldb::DatabaseInventory& inv) {
    const auto* col = inv.CollectionByName("c");
    if (col == nullptr || view_step(inv, "v") != "2") return false;
    // The index is searched for by type and fields, so its name byX plays no part in the match.
    auto x = col->FindIndex(sorveldb::InventoryIndex(*json::FreeObject::Parse(R"({"type":"persistent","fields":["x"]})")));
    return x.has_value() && x->second;
  }));
  auto made = (*target)->GetDatabaseInventory(ctx, "shop");
  ASSERT_TRUE(made.has_value());
  // -1 raised to the target cluster's own minimum, not the worker's.
  EXPECT_EQ(v2::ParseReplicationFactor(made->Info.ReplicationFactor).value_or(0), 2);

  // Changes: a new collection, a dropped one, a changed view and a new one.
  v2::CreateCollectionProperties one;
  one.NumberOfShards = 1;
  ASSERT_TRUE((*shop)->CreateCollection(ctx, "d", &one).has_value());
  // The database stays while c goes, so the receiver has to remove a single collection, not a
  // whole database.
  ASSERT_TRUE((*c)->Remove(ctx).has_value());
  // The view keeps its name and only its step goes from 2 to 9, which tests updating a view in
  // place of creating one.
  ASSERT_TRUE((*source)->Client()->SetViewProperties(ctx, **shop, RoadView(R"({"name":"v","cleanupIntervalStep":9})")));
  ASSERT_TRUE((*source)->Client()->CreateView(ctx, **shop, RoadView(R"({"name":"w","type":"sorvelsearch"})")));
  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  // All four changes must show in the same inventory read. One that has only some of them is
  // polled again.
  EXPECT_TRUE(on_target([&](const sorveldb::DatabaseInventory& inv) {
    auto w = inv.ViewByName("w");
    return inv.CollectionByName("d") != nullptr && inv.CollectionByName("c") == nullptr &&
           view_step(inv, "v") == "9" && w.has_value() && w->has_value();
  }));
  // Collection c had two shards, so finding shard 1 shows that cancelling did not end with shard
  // 0. The recorded paths are read once, without polling: the check relies on the cancellation
  // being sent before c disappears from the target.
  auto deletes = (*master)->Paths("DELETE");
  EXPECT_NE(std::find(deletes.begin(), deletes.end(), "/_api/sync/database/shop/collection/c/shard/1"), deletes.end());

  // The database goes on the source: it goes on the target.
  ASSERT_TRUE((*shop)->Remove(ctx).has_value());
  // This update no longer lists shop. The receiver learns of the removal by that absence, through
  // removeObsoleteDatabases.
  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  // A failed existence call counts as still there, so an error cannot pass for a removed database.
  EXPECT_TRUE(Eventually([&] {
    auto exists = (*target)->Client()->ClientV2()->DatabaseExists(ctx, "shop");
    return exists.has_value() && !*exists;
  }));

  (*receiver)->Stop(true);
  // Run ends with Ok after a Stop, so an error here is a real failure of the receiver.
  auto ended = running.get();
  EXPECT_TRUE(ended.has_value()) << ended.error().Text();
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
