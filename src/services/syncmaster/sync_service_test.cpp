/*
 * Drives the sync service on a SyncBed and checks its health answer, status answer, channel
 * lookups, incoming status change and master client creation. Each test first writes state through
 * bed_.Update, with true for changes to the incoming side and false for changes to the targets,
 * and then questions the service. The callbacks return the keys of the shards they added, or an
 * empty ShardChanges when they added none. SetStatuses replaces the whole target list, so it has
 * to run before a test puts shards into a target.
 */
#include "services/syncmaster/sync_service.h"

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::sync_service_test {
namespace {

using client::SyncStatus;

// Database and collection are fixed, so the index alone decides the key: index 2 gives "db:c:2",
// the form the tests below write out as literals. Volatile keeps its defaults until a test fills
// it in.
ShardSynchronizationState ChannelShard(int64_t index, std::string status, std::string control, std::string data) {
  ShardSynchronizationState s;
  s.Database = "db";
  s.Collection = "c";
  s.ShardIndex = index;
  s.Status = SyncStatus(std::move(status));
  s.Channels = {.Control = std::move(control), .Data = std::move(data)};
  return s;
}

class SyncServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a bed that did
  // not start.
  void SetUp() override { ASSERT_TRUE(bed_.Init()); }

  // Sets the incoming status and the targets' statuses (empty map: none).
  void SetStatuses(const std::string& incoming, const std::map<std::string, std::string>& targets) {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(bed_.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Status = SyncStatus(incoming);
      return ShardChanges{};
    }));
    ASSERT_TRUE(bed_.Update(false, [&](SynchronizationState& s) -> Result<ShardChanges> {
      // Without this reset AddTarget would hand back a target left by the previous case, and
      // targets missing from the new list would stay. With an empty list the map stays absent.
      s.Outgoing.Targets.reset();
      for (const auto& [id, status] : targets) {
        (void)s.AddTarget({.ID = id});
        // AddTarget puts a new target into "initializing", so the wanted status needs this second
        // step.
        s.UpdateTarget(id, [&](OutgoingSynchronizationState& t) { t.Status = SyncStatus(status); });
      }
      return ShardChanges{};
    }));
  }

  testing::SyncBed bed_;
};

// An incoming side passes when its status is empty, "inactive" or "running", while a target passes
// only with "running". That is why the row with an empty status for T2 expects an error whose text
// ends right after the colon and space.
TEST_F(SyncServiceTest, HealthNamesTheFirstSideThatIsNotRunning) {
  struct Case {
    const char* name;
    const char* incoming;
    std::map<std::string, std::string> targets;
    const char* error;  // empty: healthy
  };
  const Case cases[] = {
      {"nothing configured", "", {}, ""},
      {"inactive, all targets running", "inactive", {{"T1", "running"}, {"T2", "running"}}, ""},
      {"incoming running", "running", {}, ""},
      {"incoming in initial sync", "initial-sync", {{"T1", "running"}}, "Incoming status: initial-sync"},
      {"incoming failed", "failed", {}, "Incoming status: failed"},
      {"a cancelling target", "running", {{"T1", "cancelling"}}, "Outgoing status for T1: cancelling"},
      {"a target without status", "", {{"T2", ""}}, "Outgoing status for T2: "},
  };
  for (const auto& c : cases) {
    // All rows share one TEST_F and one bed, so a failure needs the row's name to be traced back.
    SCOPED_TRACE(c.name);
    SetStatuses(c.incoming, c.targets);
    auto health = bed_.service.Health(bed_.harness.ctx());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(health) << health.error().Text();
      continue;
    }
    // Has to be fatal, since the next lines read error(), which a healthy result does not hold.
    ASSERT_FALSE(health);
    EXPECT_TRUE(client::IsStatusErrorWithCode(health.error(), 412)) << health.error().Text();
    EXPECT_EQ(health.error().Text(), c.error);
  }
}

// The incoming side holds one shard but counts seven in total, so the test can tell ShardsCount
// (1) from TotalShardsCount (7).
TEST_F(SyncServiceTest, StatusGivesShardListsUnlessShort) {
  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Request.Source = {"https://src:1"};
    s.Incoming.TotalShardsCount = 7;
    s.Incoming.Cancellation.Aborted = true;
    auto shard = ChannelShard(1, "running", "c1", "d1");
    shard.Volatile.Delay = seconds(2);
    shard.Volatile.InSync = true;
    s.Incoming.AddShardState(shard.CreateShardKey(), shard);
    return ShardChanges{{shard.CreateShardKey()}};
  }));
  // Creates T1 for the update below, as UpdateTarget does nothing for an unknown ID. It also sets
  // the incoming status to empty, which the answer is expected to show as "inactive".
  SetStatuses("", {{"T1", ""}});
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget("T1", [](OutgoingSynchronizationState& t) {
      t.Request.Target = {"https://tgt:1"};
      t.ActiveBarrier = true;
      t.AddShardState("db:c:1", ChannelShard(1, "initial-sync", "c2", "d2"));
      t.AddShardState("db:c:2", ChannelShard(2, "running", "c3", "d3"));
    });
    return ShardChanges{{"db:c:1"}, {"db:c:2"}};
  }));

  // Only "short" drops the shard lists; the empty string and an unknown word both give the full
  // answer.
  for (const char* details : {"full", "", "whatever", "short"}) {
    SCOPED_TRACE(details);
    const bool full = std::string(details) != "short";
    auto info = bed_.service.Status(client::GetSyncStatusDetails(details));
    EXPECT_EQ(info.Source, client::Endpoint{"https://src:1"});
    EXPECT_EQ(info.Status.value, "inactive") << "an empty incoming status reads inactive";
    EXPECT_EQ(info.ShardsCount, 1);
    EXPECT_EQ(info.TotalShardsCount, 7);
    EXPECT_TRUE(info.CancellationAborted);
    // The list shrinks to nothing for "short" while ShardsCount above stays 1. The check is fatal
    // because Shards[0] is read next.
    ASSERT_EQ(info.Shards.size(), full ? 1u : 0u);
    if (full) {
      EXPECT_EQ(info.Shards[0].Delay, seconds(2));
      EXPECT_TRUE(info.Shards[0].InSync);
    }
    ASSERT_EQ(info.Outgoing.size(), 1u);
    const auto& out = info.Outgoing[0];
    EXPECT_EQ(out.ID, "T1");
    EXPECT_EQ(out.Status.value, "") << "a target's empty status stays empty";
    EXPECT_EQ(out.Endpoint, client::Endpoint{"https://tgt:1"});
    EXPECT_EQ(out.ShardsCount, 2);
    EXPECT_TRUE(out.ActiveBarrier);
    EXPECT_EQ(out.Shards.size(), full ? 2u : 0u);
  }
}

// Key "db:c:1" is held by the incoming side and by both targets, "db:c:2" by the targets only. The
// first shows which side is asked, the second reaches the targets.
TEST_F(SyncServiceTest, ShardLookupsByChannelAskTheActiveSideOnly) {
  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = SyncStatus("running");
    s.Incoming.AddShardState("db:c:1", ChannelShard(1, "running", "in-ctl", "in-data"));
    return ShardChanges{{"db:c:1"}};
  }));
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    for (const char* id : {"T1", "T2"}) {
      (void)s.AddTarget({.ID = id});
      // Both targets share the control channel "out-ctl" but end their data channel in their own
      // ID, so only the data channel tells T1 and T2 apart.
      s.UpdateTarget(id, [id](OutgoingSynchronizationState& t) {
        t.Status = SyncStatus("running");
        t.AddShardState("db:c:1", ChannelShard(1, "running", "out-ctl", std::string("out-data-") + id));
        t.AddShardState("db:c:2", ChannelShard(2, "running", "out-ctl", std::string("out-data-") + id));
      });
    }
    return ShardChanges{{"db:c:1"}, {"db:c:2"}};
  }));
  auto& svc = bed_.service;

  auto in = svc.GetShardStateByChannel("in-ctl", "db", "c", 1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Channels.Data, "in-data");
  EXPECT_FALSE(svc.GetShardStateByChannel("in-data", "db", "c", 1)) << "incoming shards match their control channel";
  EXPECT_FALSE(svc.GetShardStateByChannel("out-data-T1", "db", "c", 1))
      << "a key held by the incoming side is not searched among the targets";
  auto out = svc.GetShardStateByChannel("out-data-T2", "db", "c", 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ShardIndex, 2);
  // Targets' shards match by data channel, so the control channel finds nothing here. IsTopicInUse
  // looks at both channels and therefore still reports "out-ctl" as used.
  EXPECT_FALSE(svc.GetShardStateByChannel("out-ctl", "db", "c", 2));
  EXPECT_TRUE(svc.IsTopicInUse("out-ctl"));
  EXPECT_FALSE(svc.IsTopicInUse("nowhere"));

  // Only T2 leaves "running". T1 keeps the same shard key, which shows that the lookups judge each
  // target by its own status.
  ASSERT_TRUE(bed_.Update(false, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget("T2", [](OutgoingSynchronizationState& t) { t.Status = SyncStatus("cancelling"); });
    return ShardChanges{};
  }));
  EXPECT_FALSE(svc.GetShardStateByChannel("out-data-T2", "db", "c", 2)) << "the side is no longer active";
  EXPECT_FALSE(svc.getOutgoingShardState("T2", "db:c:2"));
  EXPECT_TRUE(svc.getOutgoingShardState("T1", "db:c:2"));
  // Cloning a target does not depend on its status: the cancelling T2 is still found, and only T3,
  // which was never added, is not.
  EXPECT_TRUE(svc.cloneOutgoingTarget("T2"));
  EXPECT_FALSE(svc.cloneOutgoingTarget("T3"));
}

// Covers three outcomes in turn: a wrong expected status, a change to the same status, and a real
// change.
TEST_F(SyncServiceTest, ChangeIncomingStatusIsACompareAndSet) {
  SetStatuses("cancelling", {});
  auto moved = bed_.service.changeIncomingStatus(bed_.harness.ctx(), SyncStatus("initializing"),
                                                 SyncStatus("initial-sync"), "registered");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(client::IsStatusErrorWithCode(moved.error(), 412));
  EXPECT_EQ(moved.error().Text(),
            R"(changing status from "initializing" to "initial-sync" failed: expected status "initializing" but got "cancelling")");
  // After the refusal the stored status must be untouched and no change message captured.
  EXPECT_EQ(bed_.service.CloneState().Incoming.Status.value, "cancelling");
  EXPECT_EQ(bed_.capture->Count("incoming synchronization status has changed"), 0);

  SetStatuses("running", {});
  // Setting "running" over "running" succeeds but must cause neither a write nor a message.
  auto writes = bed_.WritesOf([&] {
    ASSERT_TRUE(bed_.service.changeIncomingStatus(bed_.harness.ctx(), SyncStatus("running"), SyncStatus("running"),
                                                  "again"));
  });
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(bed_.capture->Count("incoming synchronization status has changed"), 0);

  writes = bed_.WritesOf([&] {
    ASSERT_TRUE(bed_.service.changeIncomingStatus(bed_.harness.ctx(), SyncStatus("running"),
                                                  SyncStatus("initial-sync"), "new shards"));
  });
  // The real change is expected as a single group holding a single set of the incoming state. The
  // message count below reaches 1 only because the two earlier calls added none.
  EXPECT_EQ(writes, (std::vector<std::vector<std::string>>{{R"(set incoming/state "initial-sync")"}}));
  EXPECT_EQ(bed_.capture->Count("incoming synchronization status has changed"), 1);
}

// Also through the service interface, by which a target's checksum
// operations reach the source (it once answered 501 there).
TEST_F(SyncServiceTest, MasterClientOfAnUnconfiguredSourceFailsWithItsCause) {
  SynchronizationServiceAPI& api = bed_.service;
  auto c = api.CreateIncomingMasterClient();
  ASSERT_FALSE(c);
  EXPECT_TRUE(client::IsStatusErrorWithCode(c.error(), 412)) << c.error().Text();
  // The text shows the layers that wrapped the error, outermost first. Only the start is compared,
  // which leaves the wording of the innermost cause open.
  EXPECT_TRUE(c.error().Text().starts_with("CreateMasterClient failed: GetClient failed: ")) << c.error().Text();

  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Request.Source = {"https://127.0.0.1:1"};
    return ShardChanges{};
  }));
  // One configured endpoint is enough for creation to succeed; the test sends no request through
  // the client.
  auto made = api.CreateIncomingMasterClient();
  EXPECT_TRUE(made) << made.error().Text();
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::sync_service_test
