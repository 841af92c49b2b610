/*
 * Tests the data center listing through a running leader, with an emulated cluster on the local
 * side and a fake HTTP peer as the source. The fixture starts the peer, then the leader, then
 * creates one ordinary collection, two with backup names and one excluded system collection. Each
 * test sets the incoming and outgoing state it needs, asks through Info, which moves the manual
 * clock while the call runs on another thread, and checks the entries and the calls the peer has
 * recorded.
 */
#include "services/syncmaster/datacenters_info.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/runtime/loop_gauge.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

// The database ID "1" is fixed here so that the target test can tell the source's entry from the
// one read off the emulated cluster.
constexpr const char* kSourceAnswer =
    R"({"datacenters":[{"id":"source","databases":{"_system":{"database_id":"1"}}}]})";

// A running leader with recording services on an emulated cluster; the
// source's masters are a fake HTTP peer.
class DataCentersInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = testing::FakeWorker::Start();
    ASSERT_TRUE(peer) << peer.error().Text();
    source_ = std::move(*peer);
    source_->Answer("GET", "/_api/sync/shards", 200, kSourceAnswer);
    leader_ = &harness_.AddMaster("http://127.0.0.1:7001");
    // The collections below are created through the leader's cluster client, so the leader has to
    // be up first.
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return leader_->master->IsLeaderRunning(); }));
    CreateCollection("_system", "orders", 3);
    CreateCollection("_system", "_jobsbackup", 1);
    CreateCollection("_system", "_queuesbackup", 1);
    CreateCollection("_system", "_frontend",
                     1);  // a system collection that is not synchronized
  }

  void CreateCollection(const std::string& database, const std::string& name, int shards) {
    auto client = leader_->cluster->Client()->ClientV2();
    auto db = client->Database(harness_.ctx(), database);
    // A database that cannot be opened is created, which lets a test name a new one, such as
    // "broken", without preparing it.
    if (!db) db = client->CreateDatabase(harness_.ctx(), database, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    v2::CreateCollectionProperties props;
    props.NumberOfShards = shards;
    auto made = (*db)->CreateCollection(harness_.ctx(), name, &props);
    ASSERT_TRUE(made) << made.error().Text();
  }

  Result<client::DataCentersResponse> Info() {
    // A call still waiting after the walk is cancelled, so that the test
    // fails on its error instead of waiting for it for good.
    CancelContext call = WithCancel(harness_.ctx());
    // The call counts as a loop of the harness: the clock moves only while it
    // waits on it.
    auto answer = std::async(std::launch::async, [&, start = LoopStart(call.ctx)] {
      // The start is captured on the calling thread, before the new thread exists, and passed on
      // here, so the clock is not moved in the gap between the two.
      GaugedLoop counted(start.Pass(call.ctx));
      return leader_->master->GetDataCentersInfo(call.ctx);
    });
    // A wait of 0 ms only polls the future, so this thread stays free to advance the clock; the
    // limit of 60 s is measured on that clock.
    if (!harness_.AdvanceUntil([&] { return answer.wait_for(milliseconds(0)) == std::future_status::ready; },
                              seconds(60))) {
      ADD_FAILURE() << "no answer within 60 s of the manual clock";
      call.cancel();
    }
    return answer.get();
  }

  testing::MasterHarness harness_;
  std::unique_ptr<testing::FakeWorker> source_;
  // Points to the process that harness_ holds; not owned here.
  testing::MasterProcess* leader_ = nullptr;
};

// No incoming shards are set, so the counts select "source" and the remote task is not started.
TEST_F(DataCentersInfoTest, ASourceDescribesItselfAloneWithoutTheBackupCollections) {
  auto info = Info();
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->DataCenters.size(), 1u);
  const auto& own = info->DataCenters[0];
  EXPECT_EQ(own.ID, "source");
  // The peer is up with an answer ready, so an unwanted call would succeed and show only in this
  // record.
  EXPECT_TRUE(source_->Calls().empty()) << "no call reaches another data center";
  EXPECT_TRUE(leader_->services->Entries("incoming operation").empty());

  const auto& system = own.Databases.at("_system");
  EXPECT_FALSE(system.DatabaseID.empty());
  EXPECT_TRUE(system.Err.empty()) << system.Err;
  const auto& orders = system.Collections.at("orders");
  EXPECT_FALSE(orders.CollectionID.empty());
  ASSERT_EQ(orders.Shards.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(orders.Shards.at(i).ID.empty()) << "shard " << i;
  EXPECT_NE(orders.Shards.at(0).ID, orders.Shards.at(1).ID);
  ASSERT_TRUE(system.ExcludedCollections.contains("_frontend"));
  EXPECT_EQ(system.ExcludedCollections.at("_frontend").Shards.size(), 1u) << "excluded ones keep their shards";
  // Backup names must be missing from both maps; a check of the synchronized ones alone would miss
  // a name that slipped into the excluded ones.
  for (const char* backup : {"_jobsbackup", "_queuesbackup"}) {
    EXPECT_FALSE(system.Collections.contains(backup)) << backup;
    EXPECT_FALSE(system.ExcludedCollections.contains(backup)) << backup;
  }
}

TEST_F(DataCentersInfoTest, ATargetListsItselfFirstThenTheSourcesAnswer) {
  struct Case {
    int outgoingTargets;
    std::string label;
  };
  // Both cases have 2 incoming shards; only the number of outgoing targets, 0 or 1, turns the
  // label from "target" into the proxy form.
  for (const Case& c : {Case{0, "target"}, Case{1, "proxy-" + leader_->master->serverID()}}) {
    SCOPED_TRACE(c.label);
    leader_->services->SetIncoming(2, source_->Endpoint());
    leader_->services->SetOutgoingTargets(c.outgoingTargets);
    auto info = Info();
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_EQ(info->DataCenters.size(), 2u);
    EXPECT_EQ(info->DataCenters[0].ID, c.label);
    EXPECT_TRUE(info->DataCenters[0].Databases.at("_system").Collections.contains("orders"));
    EXPECT_EQ(info->DataCenters[1].ID, "source");
    EXPECT_EQ(info->DataCenters[1].Databases.at("_system").DatabaseID, "1");
  }
  // The record runs over both passes of the loop: one call to the source for each.
  EXPECT_EQ(source_->Calls().size(), 2u);
}

TEST_F(DataCentersInfoTest, AnUnreadableDatabaseIsMarkedButAnUnreachableSourceFailsTheAnswer) {
  CreateCollection("broken", "things", 1);
  // The fault is set on each server, so it does not matter which one the client asks. The prefix
  // covers the replication paths of "broken" alone, which leaves the list of databases and
  // "_system" readable.
  for (const auto& server : harness_.emulator().servers()) {
    emulator::Faults faults;
    faults.status_prefix = "/_db/broken/_api/replication";
    faults.prefix_status = 400;
    ASSERT_TRUE(harness_.emulator().SetFaults(server.id, faults));
  }
  auto info = Info();
  ASSERT_TRUE(info) << info.error().Text();
  const auto& broken = info->DataCenters.at(0).Databases.at("broken");
  EXPECT_TRUE(broken.Err.starts_with("failed to fetch database from the cluster: ")) << broken.Err;
  EXPECT_TRUE(broken.Collections.empty());
  EXPECT_TRUE(info->DataCenters.at(0).Databases.at("_system").Err.empty());

  // Only now are there incoming shards, so the source is asked. The broken database is still in
  // place, but the first half has shown that it does not fail the answer, so the failure below
  // comes from the 503.
  leader_->services->SetIncoming(1, source_->Endpoint());
  source_->Answer("GET", "/_api/sync/shards", 503, R"({"error":true,"errorMessage":"source busy"})");
  auto failed = Info();
  EXPECT_FALSE(failed) << "a failed source part fails the whole answer";
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
