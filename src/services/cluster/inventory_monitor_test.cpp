#include "services/cluster/inventory_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/sorveldb/client_config.h"
#include "platform/runtime/testing/eventually.h"
#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {
namespace {

class NoSecret final : public sorveldb::ClientAuthProvider {
 public:
  std::string GetJWTSecret() const override { return "s"; }
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return ""; }
  void SetJWTSecret(std::string) override {}
};

// A client nobody calls: the monitor only hands it on.
DBServerClientPtr UnusedClient() {
  sorveldb::ClientConfig config;
  config.Auth = std::make_shared<NoSecret>();
  config.Endpoints = {"http://127.0.0.1:1"};
  auto c = sorveldb::InitSorvelDBClient(config);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The local cluster as the loop reads it, changed by the test.
class FakeCluster : public InventorySource {
 public:
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& db) override {
    ++reads;
    if (never_answers) {
      // A coordinator that took the request and never answers.
      ctx.Done().Wait();
      return Failure(ctx.Err());
    }
    std::lock_guard lock(mu_);
    auto it = inventories_.find(db);
    if (it == inventories_.end()) return Failure(New("no such database"));
    return it->second;
  }
  Result<DBServerClientPtr> GetDBServerClient(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = clients.find(id);
    if (it == clients.end()) return Failure(New("unknown server"));
    return it->second;
  }
  Event PlanVersionChange() override {
    std::lock_guard lock(mu_);
    return plan_;
  }
  void FirePlanChange() {
    std::lock_guard lock(mu_);
    plan_.Fire();
    plan_ = Event();
  }
  // One collection "c" with the given ID and shards.
  void Set(const std::string& db, const std::string& id, sorveldb::ShardMap shards) {
    sorveldb::InventoryCollection c;
    c.Parameters.ID = id;
    c.Parameters.Name = "c";
    c.Parameters.Shards = std::move(shards);
    sorveldb::DatabaseInventory inv;
    if (!id.empty()) inv.Collections.push_back(c);
    std::lock_guard lock(mu_);
    inventories_[db] = inv;
  }

  std::atomic<int> reads{0};
  std::atomic<bool> never_answers{false};
  std::map<std::string, DBServerClientPtr> clients{{"A", UnusedClient()}, {"B", UnusedClient()}};

 private:
  std::mutex mu_;
  std::map<std::string, sorveldb::DatabaseInventory> inventories_;
  Event plan_;
};

class InventoryMonitorTest : public ::testing::Test {
 protected:
  void Start(log::Logger log = log::Logger()) {
    done_ = std::async(std::launch::async, [this, log] { return monitor_.run(scope_.ctx(), cluster_, log); });
  }
  ~InventoryMonitorTest() override {
    scope_.Cancel();
    if (done_.valid()) done_.wait();
  }

  // Lets at least n more inventory reads happen, moving the clock on, and
  // (settle) the pass of the last finish.
  void Passes(int n, bool settle = true) {
    const int target = cluster_.reads + n;
    for (int i = 0; i < 5000 && cluster_.reads < target; ++i) {
      clock_.Advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(cluster_.reads, target);
    if (!settle) return;
    // The pass that read has finished its notices once the loop waits again.
    ASSERT_TRUE(runtime::testing::Eventually([&] { return monitor_.parked(); }));
  }

  template <class T>
  static std::optional<T> Await(Channel<T>& ch, ManualClock& clock) {
    for (int i = 0; i < 5000; ++i) {
      if (auto r = ch.TryRecv(); r && r->value) return std::move(r->value);
      clock.Advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  ManualClock clock_;
  FakeCluster cluster_;
  InventoryMonitor monitor_;
  CancelScope scope_{WithCancel(Context::Background(clock_))};
  std::future<Result<void>> done_;
};

TEST_F(InventoryMonitorTest, DoubleRegistrationIsRefusedAndLeavesTheFirstAlone) {
  auto first = monitor_.Register("send", "db", "c", 3, true);
  ASSERT_TRUE(first);
  auto again = monitor_.Register("recv", "db", "c", 3, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAlreadyRegistered));
  EXPECT_EQ(again.error().Text(), "database=db collection=c shard index=3: shard already registered");
  EXPECT_FALSE(first->shards->Closed());
  monitor_.Unregister("send", "db", "c", 3);
  EXPECT_TRUE(first->shards->Closed());
  EXPECT_TRUE(first->collections->Closed());
  monitor_.Unregister("send", "db", "c", 3);  // unknown: nothing
}

TEST_F(InventoryMonitorTest, LeaderMoveGivesOneNoticeAndNoChangeGivesNone) {
  cluster_.Set("db", "10", {{"s10", {"A", "B"}}, {"s9", {"B"}}});
  auto r0 = monitor_.Register("send", "db", "c", 0, true);
  auto r1 = monitor_.Register("recv", "db", "c", 1, false);
  ASSERT_TRUE(r0 && r1);
  EXPECT_FALSE(r1->collections);
  Start();

  // Shard index follows the number in the shard ID: s9 before s10.
  auto n0 = Await(*r0->shards, clock_);
  auto n1 = Await(*r1->shards, clock_);
  ASSERT_TRUE(n0 && n1);
  EXPECT_EQ(n0->shardID, "s9");
  EXPECT_EQ(n0->serverID, "B");
  EXPECT_EQ(n0->DBServerClient, cluster_.clients["B"]);
  EXPECT_EQ(n1->shardID, "s10");
  EXPECT_EQ(n1->serverID, "A");

  // No change: full passes send nothing.
  cluster_.FirePlanChange();
  Passes(1);
  clock_.Advance(seconds(301));
  Passes(1);
  EXPECT_FALSE(r0->shards->TryRecv());
  EXPECT_FALSE(r1->shards->TryRecv());

  // The leader of s10 moves to B: one notice, to that registration only.
  cluster_.Set("db", "10", {{"s10", {"B", "A"}}, {"s9", {"B"}}});
  cluster_.FirePlanChange();
  auto moved = Await(*r1->shards, clock_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->serverID, "B");
  EXPECT_EQ(moved->DBServerClient, cluster_.clients["B"]);
  cluster_.FirePlanChange();
  Passes(2);
  EXPECT_FALSE(r1->shards->TryRecv());
  EXPECT_FALSE(r0->shards->TryRecv());

  // A shard index beyond the shards clears the known leader once.
  cluster_.Set("db", "10", {{"s9", {"B"}}});
  cluster_.FirePlanChange();
  auto gone = Await(*r1->shards, clock_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->serverID, "");
  EXPECT_EQ(gone->DBServerClient, nullptr);
  EXPECT_EQ(gone->shardID, "s10");
  cluster_.FirePlanChange();
  Passes(2);
  EXPECT_FALSE(r1->shards->TryRecv());
}

TEST_F(InventoryMonitorTest, RecreatedCollectionNoticeReachesThoseWhoAskedEvenAfterARegistrationThatDidNot) {
  cluster_.Set("db", "10", {{"s1", {"A"}}, {"s2", {"A"}}});
  auto asked = monitor_.Register("send", "db", "c", 0, true);
  auto not_asked = monitor_.Register("recv", "db", "c", 1, false);
  ASSERT_TRUE(asked && not_asked);
  Start();
  ASSERT_TRUE(Await(*asked->shards, clock_));

  // Missing on one pass, present with the same ID on the next: no notice.
  cluster_.Set("db", "", {});
  cluster_.FirePlanChange();
  Passes(1);
  cluster_.Set("db", "10", {{"s1", {"A"}}, {"s2", {"A"}}});
  Passes(2);
  EXPECT_FALSE(asked->collections->TryRecv());

  // Dropped and re-created under another ID.
  cluster_.Set("db", "77", {{"s5", {"A"}}, {"s6", {"A"}}});
  cluster_.FirePlanChange();
  auto notice = Await(*asked->collections, clock_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->InitialID, "10");
  EXPECT_EQ(notice->NewID, "77");
}

TEST_F(InventoryMonitorTest, NothingRegisteredReadsNothingAndUnregisteringStopsReads) {
  cluster_.Set("db", "10", {{"s1", {"A"}}});
  Start();
  for (int i = 0; i < 700; ++i) clock_.Advance(seconds(1));
  EXPECT_EQ(cluster_.reads, 0);

  auto r = monitor_.Register("send", "db", "c", 0, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(Await(*r->shards, clock_));
  monitor_.Unregister("send", "db", "c", 0);
  ASSERT_TRUE(runtime::testing::Eventually([&] { return monitor_.parked(); }));
  const int before = cluster_.reads;
  cluster_.FirePlanChange();
  for (int i = 0; i < 700; ++i) clock_.Advance(seconds(1));
  EXPECT_EQ(cluster_.reads, before);
}

TEST_F(InventoryMonitorTest, AReadThatIsNeverAnsweredTimesOutAndTheLoopGoesOn) {
  auto lines = std::make_shared<log::MemoryWriter>();
  log::Logger log(log::LoggerOptions{.outputs = {{.format = log::Format::kJSON, .writer = lines}}});
  cluster_.never_answers = true;
  ASSERT_TRUE(monitor_.Register("send", "db", "c", 0, false));
  Start(log);
  // Each read ends with its deadline, and the loop reads again; the last
  // read waits for its deadline still.
  Passes(3, false);
  EXPECT_NE(lines->Text().find("failed fetching cluster inventory"), std::string::npos) << lines->Text();
  EXPECT_NE(lines->Text().find("deadline"), std::string::npos) << lines->Text();
}

}  // namespace
}  // namespace vivodareze::services::cluster
