// The inventory road as two workers run it: the send task publishes into the
// source worker's local direct queue, which is served over loopback HTTP, and
// the receive task reads it through a remote direct queue, fetching and
// committing over HTTP.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "client/client_cache.h"
#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/index.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/remote.h"
#include "services/mqueue/direct/testing/loopback_holder.h"
#include "services/mqueue/util/publisher_log.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"
#include "tasks/inventory/testing/fake_status.h"
#include "tasks/inventory/testing/waiting.h"

namespace vivodareze::tasks::inventory {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using testing::Eventually;
namespace direct = services::mqueue::direct;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

constexpr char kLoopbackChannel[] = "inventory-over-http";

// The source worker's queue, served over loopback HTTP.
struct ServedQueue {
  // gtest's ASSERT macros return from the enclosing function, which a constructor does not allow,
  // so a failed start is recorded with EXPECT and leaves holder null. The test must check holder
  // before it calls Remote().
  ServedQueue() {
    direct::LocalOptions o;
    // A fixed 4294967296 bytes is reported, so the queue's view of memory does not depend on the
    // machine that runs the test.
    o.memory_info = [] { return Result<uint64_t>(uint64_t{1} << 32); };
    local = *direct::NewDirectMessageQueueLocal({33'554'432, 50}, nullptr, o);
    auto h = direct::testing::LoopbackHolder::Start(local);
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    if (h) holder = std::move(*h);
  }
  // A reader in the other data center.
  std::shared_ptr<services::mqueue::MessageQueue> Remote() {
    // Needs a non-null holder, since both the URL and the token come from it. The client sends the
    // same master token the holder was started with. On failure the result is null, which
    // NewReceiveInventoryWorker turns into an error.
    direct::Config config;
    config.MasterEndpoint = client::ExternalEndpoints(client::Endpoint{holder->URL()});
    config.Authentication.Client.ClientToken = holder->options().master_token;
    auto q = direct::NewDirectMessageQueueRemote(Context::Background(), nullptr,
                                                 std::make_shared<client::ClientCache>(), config);
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    return q ? *q : nullptr;
  }
  std::shared_ptr<direct::DirectLocalMQ> local;
  std::unique_ptr<direct::testing::LoopbackHolder> holder;
};

// Meant for literals that parse: the result is dereferenced without a check.
sorveldb::InventoryView LoopbackView(std::string_view json) {
  return sorveldb::InventoryView(*json::FreeObject::Parse(json));
}

// The sender is driven by hand through runOnce, so the test decides when an update is published,
// while the receiver runs in the background. Each round changes the source, publishes once and
// polls the target until it has caught up. The last round holds one cancellation open to pin down
// the order of cancelling shards and dropping the database.
TEST(InventoryOverLoopback, TheTargetFollowsTheSourceThroughTheDirectQueues) {
  Context ctx = Context::Background();
  auto source = testing::EmulatorCluster::Start(3);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  // The minimum of 2 differs on purpose from the worker's minReplicationFactor of 1 below, so a
  // database that ends up with 2 shows which of the two limits was applied.
  auto target = testing::EmulatorCluster::Start(3, /*min_replication_factor=*/2);
  ASSERT_TRUE(target.has_value()) << target.error().Text();
  auto master = testing::FakeMaster::Start();
  ASSERT_TRUE(master.has_value()) << master.error().Text();
  ServedQueue queue;
  ASSERT_NE(queue.holder, nullptr);

  // The publisher writes straight into the local queue; only the receiver goes through HTTP. Both
  // sides must name the same channel, or the receiver waits on one that gets no updates.
  auto publisher =
      services::mqueue::util::NewPublisher(queue.local, kLoopbackChannel, services::mqueue::util::NewNullPublisherLog());
  ASSERT_TRUE(publisher.has_value());
  testing::FakeController controller;
  SendInventoryOptions so{.cluster = *source, .masterClient = (*master)->Client(), .dataPublisher = *publisher,
                          .controller = &controller};
  so.task.Type = TaskTypeSendInventory;
  so.task.Channels.Data = kLoopbackChannel;
  auto sender = NewSendInventoryWorker(std::move(so));
  ASSERT_TRUE(sender.has_value());
  ReceiveInventoryOptions ro{.cluster = *target,
                             .masterClient = (*master)->Client(),
                             .minReplicationFactor = 1,
                             .maxReplicationFactor = 3,
                             .statusAPI = std::make_shared<testing::FakeStatus>(),
                             .remoteMQ = queue.Remote()};
  ro.task.Type = TaskTypeReceiveInventory;
  ro.task.Channels.Data = kLoopbackChannel;
  auto receiver = NewReceiveInventoryWorker(std::move(ro));
  ASSERT_TRUE(receiver.has_value());
  // Run blocks until the worker is stopped, so it gets a thread of its own.
  auto running = std::async(std::launch::async, [&] { return (*receiver)->Run(); });
  // A future from std::async blocks in its destructor until the call ends, so a failed ASSERT that
  // left the test early would hang without a Stop. Being declared after running, this guard is
  // destroyed before it.
  runtime::testing::EndOnReturn end_running{running, [&] { (*receiver)->Stop(false); }};

  // The source: a database on every server with a collection of two shards,
  // an index and a view.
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
  ASSERT_TRUE((*source)->Client()->CreateView(
      ctx, **shop, LoopbackView(R"({"name":"v","type":"sorvelsearch","cleanupIntervalStep":2})")));

  // A failed read, such as for a database not created yet, counts as not there yet and is polled
  // again. Each attempt reads a fresh inventory.
  auto on_target = [&](const std::function<bool(const sorveldb::DatabaseInventory&)>& check) {
    return Eventually([&] {
      auto inv = (*target)->GetDatabaseInventory(ctx, "shop");
      return inv.has_value() && check(*inv);
    });
  };
  // The lookup goes by type and fields and gives no name. The fields text is spliced in as raw
  // JSON, so it must be an array: ["x"] becomes {"type":"persistent","fields":["x"]}.
  auto has_index = [](const sorveldb::InventoryCollection& col, std::string_view fields) {
    auto i = col.FindIndex(sorveldb::InventoryIndex(
        *json::FreeObject::Parse(std::string(R"({"type":"persistent","fields":)") + std::string(fields) + "}")));
    return i.has_value() && i->second;
  };

  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  // An ASSERT, because the replication factor read next needs the database to exist on the target.
  ASSERT_TRUE(on_target([&](const sorveldb::DatabaseInventory& inv) {
    const auto* col = inv.CollectionByName("c");
    auto v = inv.ViewByName("v");
    return col != nullptr && has_index(*col, R"(["x"])") && v.has_value() && v->has_value();
  }));
  auto made = (*target)->GetDatabaseInventory(ctx, "shop");
  ASSERT_TRUE(made.has_value());
  // -1 raised to the target cluster's own minimum, not the worker's.
  EXPECT_EQ(v2::ParseReplicationFactor(made->Info.ReplicationFactor).value_or(0), 2);

  // Changes: a second index instead of the first, a collection more.
  v2::CreatePersistentIndexOptions by_y;
  by_y.Name = "byY";
  ASSERT_FALSE((*c)->EnsurePersistentIndex(ctx, std::vector<std::string>{"y"}, &by_y).error);
  v2::CreateCollectionProperties one;
  one.NumberOfShards = 1;
  ASSERT_TRUE((*shop)->CreateCollection(ctx, "d", &one).has_value());
  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  // Only the index on y and the new collection are looked for; whether the index on x is still
  // there is not checked.
  EXPECT_TRUE(on_target([&](const sorveldb::DatabaseInventory& inv) {
    const auto* col = inv.CollectionByName("c");
    return col != nullptr && has_index(*col, R"(["y"])") && inv.CollectionByName("d") != nullptr;
  }));

  // The database goes on the source. Its removal on the target waits until
  // every shard's synchronization was cancelled: one cancellation is held,
  // the others answer 404 (already gone), which counts as done.
  std::mutex mu;
  // One condition variable carries both signals: the handler reports that a request is held, and
  // the test reports its release. The mutex guards both release and held, as the handler answers
  // requests while the test thread waits.
  std::condition_variable cv;
  bool release = false;
  int held = 0;
  (*master)->SetHandler([&](const TestRequest& r) {
    // Requests other than DELETE are answered at once, so only cancellations are affected.
    if (r.method != "DELETE") return TestResponse{200, "{}"};
    // Collection c has shards 0 and 1. Shard 0 blocks here, while shard 1 of c and the shard of d
    // fall through to the 404.
    if (r.Path().ends_with("/collection/c/shard/0")) {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return TestResponse{200, "{}"};
    }
    return TestResponse{404, R"({"error":"not found"})"};
  });
  ASSERT_TRUE((*shop)->Remove(ctx).has_value());
  ASSERT_FALSE((*sender)->runOnce(ctx).err);
  {
    // Waiting for held to become positive shows that the receiver has reached the cancellations.
    // Without it the existence check below could pass merely because the update had not arrived
    // yet.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held > 0; }));
  }
  auto still = (*target)->Client()->ClientV2()->DatabaseExists(ctx, "shop");
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(*still) << "dropped before every cancellation answered";
  {
    // Set under the mutex, so the handler cannot test release, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] {
    auto exists = (*target)->Client()->ClientV2()->DatabaseExists(ctx, "shop");
    return exists.has_value() && !*exists;
  }));
  // The receiver read every update over HTTP and committed it there.
  EXPECT_GE(queue.holder->Requests("messages"), 3);
  // The three runOnce calls publish an update each and every delivery is committed, hence at least
  // three. An update split into chunks would add more, so the bound is not exact.
  EXPECT_GE(queue.holder->Requests("commit"), 3);

  (*receiver)->Stop(true);
  // Stop(true) has already waited for Run to finish, so this returns without a long wait. Stopping
  // is a normal end: Run gives Ok, not a cancellation error.
  auto ended = running.get();
  EXPECT_TRUE(ended.has_value()) << ended.error().Text();
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
