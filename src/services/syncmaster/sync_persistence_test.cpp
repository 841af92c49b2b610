/*
 * Runs updates and loads through a SyncBed and compares the agency transactions they cause, the
 * state held in memory and the storage counters. A table of steps pins down which nodes a change
 * writes; other tests cover failed writes, two updates that overlap, and the conversion of the
 * older structure. Steps in the table build on one another, so their order matters. Counters are
 * compared with a value read beforehand, as they may already hold counts from earlier work.
 */
#include "services/syncmaster/sync_persistence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::sync_persistence_test {
namespace {

using client::SyncStatus;
using Writes = std::vector<std::vector<std::string>>;

// With database "db" and collection "c" fixed, the index alone decides the key: NewShard(2)
// belongs to "db:c:2". That lets a test name a shard for removal by building it again.
ShardSynchronizationState NewShard(int64_t index, std::string status = "initializing") {
  ShardSynchronizationState s;
  s.Database = "db";
  s.Collection = "c";
  s.ShardIndex = index;
  s.Status = SyncStatus(std::move(status));
  s.Channels = {.Control = "ctl", .Data = "dat"};
  return s;
}

// The stored form of NewShard with the same arguments, with reset still false. Writes are compared
// as text, so field order and spelling must match the serialized shard exactly. The doubled braces
// are fmt's escape for a single one.
std::string ShardJSON(int64_t index, const char* status = "initializing") {
  return fmt::format(
      R"({{"database":"db","collection":"c","shardIndex":{},"channels":{{"control":"ctl","data":"dat"}},"state":"{}","reset":false}})",
      index, status);
}

double Storage(const std::string& op, const std::string& result, const std::string& kind) {
  return PackageMetrics().synchronizationStorage->WithLabelValues({op, result, kind}).Value();
}

class SyncPersistenceTest : public ::testing::Test {
 protected:
  // Init already performs a first load: the first test finds its log line and the version marker
  // without loading anything itself.
  void SetUp() override { ASSERT_TRUE(bed_.Init()); }

  // The transactions one update wrote, each transaction's operations sorted
  // (the agency keeps one object per transaction, not their order).
  Writes Apply(bool incoming, const UpdateStateFunc& step) {
    auto writes = bed_.WritesOf([&] {
      auto r = bed_.Update(incoming, step);
      // ASSERT_TRUE returns from the lambda alone, so after a failed update Apply still goes on
      // and hands back what was written.
      ASSERT_TRUE(r) << r.error().Text();
    });
    for (auto& tx : writes) std::sort(tx.begin(), tx.end());
    return writes;
  }

  testing::SyncBed bed_;
};

// The marker is the one thing a load writes into an empty agency. Because of it the root key
// exists afterwards, so the second load is counted as "non-empty" although it holds no real state.
TEST_F(SyncPersistenceTest, AnEmptyAgencyLoadsAsAnEmptyStateMarkedCurrent) {
  EXPECT_EQ(bed_.harness.AgencyJSON(synchronizationStateKey), R"({"structureVersion":"0.2"})");
  // Writing the marker is not a swap of the held state, so the version is still 0.
  EXPECT_EQ(bed_.service.CloneState().version, 0);
  EXPECT_GE(bed_.capture->Count("Read empty synchronization state"), 1);

  // Read after SetUp, so the load done by Init is not part of the difference.
  const double empty = Storage("load", "success", "empty");
  const double nonEmpty = Storage("load", "success", "non-empty");
  auto again = bed_.LoadFresh();
  ASSERT_TRUE(again);
  EXPECT_EQ(Storage("load", "success", "empty"), empty);
  EXPECT_EQ(Storage("load", "success", "non-empty"), nonEmpty + 1);
}

// Each step changes the state one way; the table says exactly which nodes
// (below "synchronizationState") the change writes, in one transaction.
TEST_F(SyncPersistenceTest, EachKindOfChangeWritesExactlyItsNodes) {
  // tok2 appears in neither text. It is set by the token-only step, which writes nothing, and is
  // replaced by tok3 before the next write of the object.
  const std::string auth1 = R"({"clientCertificate":"cert","clientKey":"key1","clientToken":"tok1","caCertificate":"ca"})";
  const std::string auth2 = R"({"clientCertificate":"cert","clientKey":"key2","clientToken":"tok3","caCertificate":"ca"})";
  struct Step {
    const char* name;
    bool incoming;
    UpdateStateFunc change;
    std::vector<std::string> writes;  // empty: no transaction at all
  };
  const std::vector<Step> steps = {
      {"configure", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // Five fields are set besides the cluster ID's own node, yet four nodes are expected:
         // Force gets no node of its own.
         s.ClusterID = "Cluster1";
         s.Incoming.Request.Source = {"https://a:1", "https://b:1"};
         s.Incoming.Request.Authentication = {{"cert", "key1", "tok1"}, "ca"};
         s.Incoming.Request.Force = false;
         s.Incoming.Status = SyncStatus("initializing");
         return ShardChanges{};
       },
       {R"(set cluster-id "Cluster1")", R"(set incoming/source ["https://a:1","https://b:1"])",
        "set incoming/authentication " + auth1, R"(set incoming/state "initializing")"}},
      {"reorder the source endpoints", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // Same endpoints in another order, which Equals treats as no change.
         s.Incoming.Request.Source = {"https://b:1", "https://a:1"};
         return ShardChanges{};
       },
       {}},
      {"a new client token alone", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         s.Incoming.Request.Authentication.Client.ClientToken = "tok2";
         return ShardChanges{};
       },
       {}},
      {"a new client key", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The new key triggers the write, and the new token travels with it because the object is
         // written whole.
         s.Incoming.Request.Authentication.Client.ClientKey = "key2";
         s.Incoming.Request.Authentication.Client.ClientToken = "tok3";
         return ShardChanges{};
       },
       {"set incoming/authentication " + auth2}},
      {"two shards added", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The count and the two listed shards are separate nodes, so one update gives three
         // operations in one transaction.
         s.Incoming.AddShardState("db:c:1", NewShard(1));
         s.Incoming.AddShardState("db:c:2", NewShard(2));
         s.Incoming.TotalShardsCount = 2;
         return ShardChanges{{"db:c:1"}, {"db:c:2"}};
       },
       {"set incoming/total-shards-count 2", "set incoming/shards/db:c:1 " + ShardJSON(1),
        "set incoming/shards/db:c:2 " + ShardJSON(2)}},
      {"a shard's volatile part and an unlisted persistent change", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The listed shard changes just in its volatile part and the persistently changed one is
         // not listed, so neither is written. The second stays a difference between memory and
         // agency until the next step removes that shard.
         s.Incoming.Shards->at("db:c:1").Volatile.Delay = seconds(3);
         s.Incoming.Shards->at("db:c:2").Reset = true;  // not listed: not written
         return ShardChanges{{"db:c:1"}};
       },
       {}},
      {"a shard removed", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // One shard remains, so this is a delete of a single key and not a write of the whole
         // map.
         auto removed = s.Incoming.RemoveShardState(NewShard(2));
         return ShardChanges{{removed.key}};
       },
       {"delete incoming/shards/db:c:2"}},
      {"the last shard removed", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The count falls from one to zero. The map itself still exists, hence {} and not null,
         // and no delete of db:c:1 is expected.
         auto removed = s.Incoming.RemoveShardState(NewShard(1));
         return ShardChanges{{removed.key}};
       },
       {"set incoming/shards {}"}},
      {"a shard again", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         s.Incoming.AddShardState("db:c:3", NewShard(3, "running"));
         return ShardChanges{{"db:c:3"}};
       },
       {"set incoming/shards/db:c:3 " + ShardJSON(3, "running")}},
      {"a reset", true,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The shard map is dropped altogether, so the node is set to null. The listed db:c:3 gets
         // no delete of its own, because the whole-map write replaces it. Nodes whose value the
         // reset does not change, such as the channel prefixes, are not written.
         s.Incoming.Reset();
         return ShardChanges{{"db:c:3"}};
       },
       {"set incoming/source []",
        R"(set incoming/authentication {"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""})",
        R"(set incoming/state "inactive")", "set incoming/total-shards-count 0", "set incoming/shards null"}},
      {"a target added", false,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         (void)s.AddTarget({.ID = "T1",
                            .Target = {"https://t:1"},
                            .Channels = {"inv"},
                            .MessageQueueConfig = {.Endpoints = {"https://q1:1", "https://q2:1"}}});
         // The list can stay empty: a new target is set as one object, with its shards inside.
         return ShardChanges{};
       },
       {R"(set outgoing/targets/T1 {"id":"T1","target":["https://t:1"],"channels":{"inventory":"inv"},)"
        R"("mq-config":{"endpoints":["https://q1:1","https://q2:1"],"authentication":{"clientCertificate":"",)"
        R"("clientKey":"","clientToken":"","caCertificate":""}},"client-token-expires-at":"0001-01-01T00:00:00Z",)"
        R"("state":"initializing","shards":null,"active_barrier":false})"}},
      {"a target's queue endpoints reordered", false,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // Two changes, one write: queue endpoints are compared in order, while the target's
         // endpoint with a trailing slash still equals the one without.
         s.UpdateTarget("T1", [](OutgoingSynchronizationState& t) {
           t.Request.MessageQueueConfig.Endpoints = {"https://q2:1", "https://q1:1"};
           t.Request.Target = {"https://t:1/"};
         });
         return ShardChanges{};
       },
       {R"(set outgoing/targets/T1/mq-config {"endpoints":["https://q2:1","https://q1:1"],)"
        R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""}})"}},
      {"a target's shard and status", false,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The target exists already, so the step gives one write per changed node below T1 rather
         // than the whole target again.
         s.UpdateTarget("T1", [](OutgoingSynchronizationState& t) {
           t.AddShardState("db:c:1", NewShard(1));
           t.Status = SyncStatus("initial-sync");
           t.ActiveBarrier = true;
         });
         return ShardChanges{{"db:c:1"}};
       },
       {R"(set outgoing/targets/T1/state "initial-sync")", "set outgoing/targets/T1/active_barrier true",
        "set outgoing/targets/T1/shards/db:c:1 " + ShardJSON(1)}},
      {"the incoming side is not compared for the outgoing flag", false,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // Called with the outgoing flag, so the new incoming status reaches memory and not the
         // agency. The checks after the loop rely on this difference.
         s.Incoming.Status = SyncStatus("running");
         return ShardChanges{};
       },
       {}},
      {"the target removed", false,
       [](SynchronizationState& s) -> Result<ShardChanges> {
         EXPECT_TRUE(s.RemoveTarget("T1"));
         return ShardChanges{};
       },
       {"delete outgoing/targets/T1"}},
  };
  // Besides the writes, each step must move the version by exactly one, also when no transaction
  // is expected.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int64_t version = bed_.service.CloneState().version;
    auto writes = Apply(step.incoming, step.change);
    auto expected = step.writes;
    std::sort(expected.begin(), expected.end());
    // The two cases differ: Writes{} means no transaction took place, while Writes{expected} with
    // an empty list would mean one transaction without operations.
    if (expected.empty()) {
      EXPECT_EQ(writes, Writes{});
    } else {
      EXPECT_EQ(writes, Writes{expected});
    }
    EXPECT_EQ(bed_.service.CloneState().version, version + 1);
  }

  // What a later leader loads is what memory holds, apart from memory-only parts.
  auto loaded = bed_.LoadFresh();
  // The loaded state still has the status "inactive" from the reset, whereas memory holds the
  // "running" of the outgoing step. The shards come back as no map, from the stored null. Targets
  // come back as an empty map, because deleting T1 left its parent node in place.
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto held = bed_.service.CloneState();
  EXPECT_EQ(loaded->ClusterID, "Cluster1");
  EXPECT_FALSE(loaded->Incoming.Shards.has_value());
  EXPECT_EQ(loaded->Incoming.Status.value, "inactive");
  EXPECT_EQ(held.Incoming.Status.value, "running") << "written only to memory";
  EXPECT_EQ(loaded->Outgoing.Targets, std::make_optional(std::map<std::string, OutgoingSynchronizationState>{}));
}

// Covers the ways an update can end without a swap: nothing to do, refused by the step, and
// refused by the agency. In each the held version stays 0.
TEST_F(SyncPersistenceTest, NotChangedLeavesEverythingAndAFailedWriteLeavesMemory) {
  const double updates = PackageMetrics().synchronizationUpdateState->Value();
  auto writes = bed_.WritesOf([&] {
    EXPECT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
      // Set before the step reports no change, to show that edits to the private copy are thrown
      // away.
      s.ClusterID = "ignored";
      // Wrapped on purpose: updateState must recognise the sentinel inside another error, not just
      // by itself.
      return Failure(Wrap(notChangedError, "nothing to do"));
    }));
  });
  EXPECT_EQ(writes, Writes{});
  EXPECT_EQ(bed_.service.CloneState().version, 0);
  EXPECT_EQ(bed_.service.CloneState().ClusterID, "");
  // The counter moves at the start of updateState, so an update with nothing to do is counted too.
  EXPECT_EQ(PackageMetrics().synchronizationUpdateState->Value(), updates + 1);

  // An error other than the sentinel reaches the caller with its text unchanged.
  auto refused = bed_.Update(true, [](SynchronizationState&) -> Result<ShardChanges> {
    return Failure(New("refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused");

  const double failures = Storage("save", "failure", "writekey");
  // From here the step succeeds but its write does not, which must leave the cluster ID and
  // version in memory as they were.
  bed_.agency->FailWrites(true);
  auto lost = bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.ClusterID = "lost";
    return ShardChanges{};
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(bed_.service.CloneState().ClusterID, "");
  EXPECT_EQ(bed_.service.CloneState().version, 0);
  EXPECT_EQ(Storage("save", "failure", "writekey"), failures + 1) << "a failed precondition is not retried";
  // The text is built by NotifyWriteAgency; the 0s is the time since writeState began.
  EXPECT_GE(bed_.capture->Count("Failed to save synchronization state after 0s"), 1);
}

// A and B copy the state at version 5; B is swapped in first; A finds the
// newer version, runs its step again on a fresh copy, and both changes stay.
// B or A may change only memory-held fields (a shard's worker report).
TEST_F(SyncPersistenceTest, InterleavedUpdatesKeepBothChanges) {
  enum Kind { kPersistent, kMemoryOnly };
  struct Case {
    const char* name;
    Kind a, b;
  };
  const Case cases[] = {
      {"both persistent", kPersistent, kPersistent},
      {"A memory-only", kMemoryOnly, kPersistent},
      {"B memory-only", kPersistent, kMemoryOnly},
      {"both memory-only", kMemoryOnly, kMemoryOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bed per case, so each one starts from version 0 and the exact version numbers below
    // hold.
    testing::SyncBed bed;
    ASSERT_TRUE(bed.Init());
    ASSERT_TRUE(bed.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Status = SyncStatus("running");
      s.Incoming.AddShardState("db:c:1", NewShard(1, "running"));
      s.Incoming.AddShardState("db:c:2", NewShard(2, "running"));
      return ShardChanges{{"db:c:1"}, {"db:c:2"}};
    }));
    // The update above gave version 1; these four bring it to 5.
    for (int i = 2; i <= 5; ++i) {
      ASSERT_TRUE(bed.Update(true, [i](SynchronizationState& s) -> Result<ShardChanges> {
        s.Incoming.TotalShardsCount = i;
        return ShardChanges{};
      }));
    }
    ASSERT_EQ(bed.service.CloneState().version, 5);

    // Each side changes its own shard: a report (memory only) or a reset flag.
    auto change = [](Kind kind, const char* key) {
      // Captures by value, since the returned step outlives the call that made it.
      return [kind, key](SynchronizationState& s) -> Result<ShardChanges> {
        auto& shard = s.Incoming.Shards->at(key);
        if (kind == kPersistent) {
          shard.Reset = true;
        } else {
          shard.Volatile.StatusMessage = std::string("report ") + key;
        }
        // The key is listed for a report as well. DiffShards then finds no persistent change and
        // writes nothing, but the swap still happens.
        return ShardChanges{{key}};
      };
    };
    // aCopied tells the main thread that A holds its copy of version 5; bDone keeps A inside its
    // step until B has been swapped in. aCalls needs no lock, because the main thread reads it
    // after join.
    std::latch aCopied(1), bDone(1);
    int aCalls = 0;
    std::thread a([&] {
      auto r = bed.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
        // Just the first run checks for version 5 and waits. The second run gets a copy of version
        // 6, on which that check would fail.
        if (++aCalls == 1) {
          EXPECT_EQ(s.version, 5);
          aCopied.count_down();
          bDone.wait();
        }
        return change(c.a, "db:c:1")(s);
      });
      EXPECT_TRUE(r) << r.error().Text();
    });
    aCopied.wait();
    // B can finish while A is paused, because the first run of a step holds neither mutex. If it
    // held persistenceMutex_, B would wait for A and A for B.
    ASSERT_TRUE(bed.Update(true, change(c.b, "db:c:2")));
    EXPECT_EQ(bed.service.CloneState().version, 6);
    bDone.count_down();
    a.join();

    // The first run worked on version 5 and is discarded once A sees 6; the second run's copy
    // already contains B's change.
    EXPECT_EQ(aCalls, 2) << "A runs again on the newer copy";
    auto held = bed.service.CloneState();
    // Version 6 is B's swap and 7 is A's. The loop then looks for both changes in the one held
    // state.
    EXPECT_EQ(held.version, 7);
    for (auto [key, kind] : {std::pair{"db:c:1", c.a}, std::pair{"db:c:2", c.b}}) {
      const auto& shard = held.Incoming.Shards->at(key);
      if (kind == kPersistent) {
        EXPECT_TRUE(shard.Reset) << key;
      } else {
        EXPECT_EQ(shard.Volatile.StatusMessage, std::string("report ") + key);
      }
    }
  }
}

// Stored in the older structure: shard arrays instead of maps, targets as an
// array. Both converted nodes and the new version go in one transaction, so
// a failed write leaves the older structure whole and loadable later.
TEST_F(SyncPersistenceTest, TheOlderStructureConvertsInOneTransaction) {
  // A target as the older structure stored it: an element of an array, with its own shards as an
  // array too.
  const std::string target =
      R"({"id":"T1","target":["https://t:1"],"channels":{"inventory":"inv"},"mq-config":{"endpoints":[]},)"
      R"("client-token-expires-at":"2030-01-02T03:04:05Z","state":"running","shards":[)" +
      ShardJSON(1, "running") + "," + ShardJSON(2, "running") + R"(],"active_barrier":true})";
  const std::string incomingShards = "[" + ShardJSON(1) + "," + ShardJSON(2) + "," + ShardJSON(3) + "]";
  // Replaces the tree that SetUp left, including its current version marker, so the next load sees
  // "0.1" and converts.
  auto store = [&] {
    bed_.harness.AgencySet(synchronizationStateKey,
                           R"({"structureVersion":"0.1","cluster-id":"C","incoming":{"state":"running","shards":)" +
                               incomingShards + R"(},"outgoing":{"targets":[)" + target + "]}}");
  };
  store();

  // The conversion reads both halves and then fails at its single write. The version and the shard
  // array must both still be in the older form, which is what lets the second attempt below
  // succeed.
  bed_.agency->FailWrites(true);
  auto failed = bed_.service.loadSynchronizationState(bed_.harness.ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(bed_.harness.AgencyJSON(synchronizationStateKey.CreateSubKey({"structureVersion"})), R"("0.1")");
  auto kept = bed_.harness.AgencyJSON(synchronizationStateKey.CreateSubKey({"incoming", "shards"}));
  ASSERT_TRUE(kept);
  // The text starts with an array of objects, not with a map keyed by shard.
  EXPECT_TRUE(kept->starts_with("[{")) << *kept;
  EXPECT_GE(bed_.capture->Count("Failed to convert synchronization state"), 1);

  bed_.agency->FailWrites(false);
  Writes writes;
  // Starts as a failure because the lambda below assigns it; if the load did not run, the next
  // assertion would report "not loaded".
  Result<SynchronizationState> loaded = Failure(New("not loaded"));
  writes = bed_.WritesOf([&] { loaded = bed_.service.loadSynchronizationState(bed_.harness.ctx()); });
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Also shows that the load does not write the version a second time: by the full read the
  // conversion has already stored the current one.
  ASSERT_EQ(writes.size(), 1u) << "one transaction";
  ASSERT_EQ(writes[0].size(), 3u);
  // Sorting gives fixed positions to check: incoming, outgoing, then structureVersion.
  std::sort(writes[0].begin(), writes[0].end());
  EXPECT_TRUE(writes[0][0].starts_with("set incoming/shards {\"db:c:1\":"));
  EXPECT_TRUE(writes[0][1].starts_with("set outgoing/targets {\"T1\":"));
  EXPECT_EQ(writes[0][2], R"(set structureVersion "0.2")");

  EXPECT_EQ(loaded->StructureVersion, "0.2");
  EXPECT_EQ(loaded->version, 0);
  ASSERT_TRUE(loaded->Incoming.Shards);
  // The array's three elements are now found by key, with their content kept.
  EXPECT_EQ(loaded->Incoming.Shards->size(), 3u);
  EXPECT_EQ(loaded->Incoming.Shards->at("db:c:3").ShardIndex, 3);
  const auto* t = loaded->FindTarget("T1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status.value, "running");
  EXPECT_TRUE(t->ActiveBarrier);
  // The target's own shard array was converted along with the target, not just the outer array.
  EXPECT_EQ(ShardCount(t->Shards), 2u);
  EXPECT_EQ(*t->Expiration.ClientTokenExpiresAt.Format(), "2030-01-02T03:04:05Z");

  // Converted once: a later load writes nothing.
  EXPECT_EQ(bed_.WritesOf([&] { ASSERT_TRUE(bed_.service.loadSynchronizationState(bed_.harness.ctx())); }),
            Writes{});

  // An empty older array becomes an empty map.
  bed_.harness.AgencySet(synchronizationStateKey, R"({"structureVersion":"0.1","incoming":{"shards":[]}})");
  // This tree has an empty shard array and no targets at all, so the conversion writes the shards
  // node and the version, and no targets node.
  auto empty = bed_.service.loadSynchronizationState(bed_.harness.ctx());
  ASSERT_TRUE(empty) << empty.error().Text();
  // The two results differ on purpose: an array that existed becomes a map without entries, while
  // targets that were not stored stay without a map.
  EXPECT_EQ(empty->Incoming.Shards, std::make_optional(ShardMap{}));
  EXPECT_FALSE(empty->Outgoing.Targets.has_value());
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::sync_persistence_test
