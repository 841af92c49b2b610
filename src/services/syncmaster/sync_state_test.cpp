/*
 * Tests the synchronization state records in memory, with no server or agency behind them. The
 * JSON tests write a state, compare the text and read it back; the others feed shards, targets and
 * status reports through the update methods and check both the returned flags and the stored
 * fields. Many tests walk a table of cases, with SCOPED_TRACE naming the row that failed. Two
 * small helpers build shards and timestamps from plain numbers, so tests share no fixture and can
 * run in any order.
 */
#include "services/syncmaster/sync_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quorvex/agency/agency.h"

namespace vivodareze::services::syncmaster::sync_state_test {
namespace {

using client::SyncStatus;

// Both topic names come from the index alone: index 3 gives ctl-3 and data-3 whatever the database
// or collection. Tests that look topics up must therefore use distinct indexes. Fields not set
// here keep their defaults, which lets a fresh shard serve as the baseline in comparisons.
ShardSynchronizationState Shard(std::string db, std::string coll, int64_t index, std::string status) {
  ShardSynchronizationState s;
  s.Database = std::move(db);
  s.Collection = std::move(coll);
  s.ShardIndex = index;
  s.Status = SyncStatus(std::move(status));
  s.Channels = {.Control = "ctl-" + std::to_string(index), .Data = "data-" + std::to_string(index)};
  return s;
}

Timestamp At(int64_t unixSeconds) { return Timestamp::FromTime(Time(std::chrono::seconds(unixSeconds))); }

// A missing key and an explicit null both read as an absent map and are written back as null,
// while {} stays a present map of size 0. Code that tests has_value() depends on that difference
// surviving a round trip.
TEST(SyncStateJSON, KeepsAbsentEmptyAndNullShardMapsApart) {
  struct Case {
    const char* name;
    const char* json;                    // what is read
    // An optional around the size is needed because 0 already means a map that is present but
    // empty.
    std::optional<size_t> shards;        // nullopt: absent map
    const char* written;                 // the "shards" member written back
  };
  const Case cases[] = {
      {"missing key", R"({"state":"running"})", std::nullopt, R"("shards":null)"},
      {"null", R"({"state":"running","shards":null})", std::nullopt, R"("shards":null)"},
      {"empty object", R"({"state":"running","shards":{}})", 0, R"("shards":{})"},
      {"one shard",
       R"({"state":"running","shards":{"db:c:1":{"database":"db","collection":"c","shardIndex":1,"channels":{"control":"x","data":"y"},"reset":false}}})",
       1, R"("shards":{"db:c:1":{"database":"db","collection":"c","shardIndex":1,"channels":{"control":"x","data":"y"},"reset":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = json::Unmarshal<IncomingSynchronizationState>(c.json);
    ASSERT_TRUE(in) << in.error().Text();
    // Presence is compared first, since the size check below dereferences the map. A failing
    // ASSERT leaves the whole test, so later rows do not run after it.
    ASSERT_EQ(in->Shards.has_value(), c.shards.has_value());
    if (c.shards) {
      EXPECT_EQ(in->Shards->size(), *c.shards);
    }
    auto out = json::Marshal(*in);
    ASSERT_TRUE(out);
    // Only the shards member is searched for, because the output also holds the other members of
    // the incoming state, which these rows do not list.
    EXPECT_NE(out->find(c.written), std::string::npos) << *out;
    // Reading the written text again must give an equal record, which also covers fields that the
    // substring search does not look at.
    auto again = json::Unmarshal<IncomingSynchronizationState>(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *in);
  }
}

TEST(SyncStateJSON, WritesTheStoredFormWithItsOmissionRulesAndTheZeroTime) {
  SynchronizationState state;
  state.version = 9;  // never stored
  state.StructureVersion = "0.2";
  state.ClusterID = "Abc";
  state.Incoming.Request.Source = client::Endpoint{"https://src:8629"};
  state.Incoming.Status = SyncStatus("running");
  // A nonzero time is needed here: with the default, the check after reading back could not tell a
  // skipped field from a stored one.
  state.Incoming.expiresAt = ClientTokenExpiration{At(1'800'000'000)};  // never stored
  OutgoingSynchronizationState target;
  target.Request.ID = "T1";
  target.Request.Channels.Inventory = "inv";
  state.Outgoing.Targets.emplace();
  state.Outgoing.Targets->emplace("T1", target);

  auto text = json::Marshal(state);
  ASSERT_TRUE(text);
  // The comparison is exact, so it fixes member order as well as content. The target has an empty
  // status and gets no state member, whereas empty certificates, empty endpoint lists, false flags
  // and absent shard maps are written out. Renaming or reordering a member changes the stored form
  // and fails here.
  EXPECT_EQ(*text,
            R"({"structureVersion":"0.2","cluster-id":"Abc","incoming":{"source":["https://src:8629"],)"
            R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""},)"
            R"("state":"running","cancellation":{"aborted":false,"force":false},)"
            R"("remote-mq-config":{"endpoints":[],"authentication":{"clientCertificate":"","clientKey":"",)"
            R"("clientToken":"","caCertificate":""},"client-token-expires-at":"0001-01-01T00:00:00Z"},"shards":null},)"
            R"("outgoing":{"targets":{"T1":{"id":"T1","target":[],"channels":{"inventory":"inv"},)"
            R"("mq-config":{"endpoints":[],"authentication":{"clientCertificate":"","clientKey":"","clientToken":"",)"
            R"("caCertificate":""}},"client-token-expires-at":"0001-01-01T00:00:00Z","shards":null,)"
            R"("active_barrier":false}}}})");

  auto back = json::Unmarshal<SynchronizationState>(*text);
  ASSERT_TRUE(back);
  // The year 1 text in the stored form has to come back as the zero time, because the token rules
  // treat zero as an unknown expiry.
  EXPECT_TRUE(back->Incoming.RemoteMQConfig.Expiration.ClientTokenExpiresAt.IsZero());
  // The value 9 set above must be gone after reading, and so must the incoming expiresAt checked
  // next.
  EXPECT_EQ(back->version, 0);
  EXPECT_TRUE(back->Incoming.expiresAt.ClientTokenExpiresAt.IsZero());
  EXPECT_EQ(back->Outgoing.Targets->at("T1").Request.Channels.Inventory, "inv");
}

// The masters read their state from the agency under a bound on the memory
// a value may take per byte of its text: a large state must fit it, also
// with the shortest names (the in-memory part of a shard record is large
// beside its stored text). 20,000 shards of one-letter names and bare topic
// IDs take about 2.6 bytes per byte of text.
TEST(SyncStateJSON, ALargeStateReadsWithinTheAgencysMemoryBound) {
  SynchronizationState state;
  state.StructureVersion = kSynchronizationStateStructureVersion;
  state.Incoming.Shards = ShardMap{};
  for (int64_t i = 0; i < 20000; ++i) {
    ShardSynchronizationState s = Shard("d", "c", i, "running");
    // Replaces the short helper names with IDs padded to 20 digits: index 7 gets a control topic
    // of nineteen zeros and a 7, and a data topic ending in 8. The text size per shard thus hardly
    // varies with the index.
    s.Channels = {.Control = fmt::format("{:020}", i), .Data = fmt::format("{:020}", i + 1)};
    (*state.Incoming.Shards)[s.CreateShardKey()] = s;
  }
  const auto text = json::Marshal(state);
  ASSERT_TRUE(text);
  // The same limit constant as the agency's is passed in, so lowering it or enlarging a shard
  // record in memory can make this read fail with an error.
  auto back = json::Unmarshal<SynchronizationState>(
      *text, json::ReadOptions{.memory_per_byte = quorvex::agency::kReadMemoryPerByte});
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->Incoming.Shards);
  EXPECT_EQ(back->Incoming.Shards->size(), 20000u);
}

// UpdateStatus edits the shard in place and reports a status change apart from other changes.
// Small movements of the delay are ignored so that they do not count as changes: against a stored
// 10 s, 9.5 s and 10.5 s leave it at 10 s, while 8 s and 12 s replace it.
TEST(SyncStateShard, UpdateStatusFollowsTheReportRulesAndTheDelayHysteresis) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* stored;
    Duration storedDelay;
    const char* reported;
    Duration reportedDelay;
    const char* message;  // reported status message (stored is empty)
    bool statusChanged, otherChanged;
    const char* statusAfter;
    Duration delayAfter;
  };
  // Once something else changes, the reported delay is taken even if the difference is small: 10.1
  // s replaces 10 s when the status moves on or a message arrives. An initializing shard ignores a
  // running report, message included, but accepts a failed one. Shards that are cancelling or have
  // no status take nothing from a report.
  const Case cases[] = {
      {"running, delay 9.5 s against 10 s", "running", 10s, "running", 9500ms, "", false, false, "running", 10s},
      {"running, delay 8 s against 10 s", "running", 10s, "running", 8s, "", false, true, "running", 8s},
      {"running, delay 10.5 s against 10 s", "running", 10s, "running", 10500ms, "", false, false, "running", 10s},
      {"running, delay 12 s against 10 s", "running", 10s, "running", 12s, "", false, true, "running", 12s},
      {"delay 0 against 0", "running", 0s, "running", 0s, "", false, false, "running", 0s},
      {"delay 0 against 3 s", "running", 3s, "running", 0s, "", false, true, "running", 0s},
      {"initializing with a running report", "initializing", 0s, "running", 0s, "busy", false, false, "initializing",
       0s},
      {"initializing with a failed report", "initializing", 0s, "failed", 2s, "boom", true, true, "failed", 2s},
      {"initial-sync moves on", "initial-sync", 10s, "running", 10100ms, "", true, false, "running", 10100ms},
      {"message alone takes the delay too", "running", 10s, "running", 10100ms, "lagging", false, true, "running",
       10100ms},
      {"cancelling ignores the report", "cancelling", 0s, "running", 0s, "x", false, false, "cancelling", 0s},
      {"empty status ignores the report", "", 0s, "failed", 0s, "x", false, false, "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shard = Shard("db", "c", 1, c.stored);
    shard.Volatile.Delay = c.storedDelay;
    client::SynchronizationStatus report;
    report.Status = SyncStatus(c.reported);
    report.Delay = c.reportedDelay;
    report.StatusMessage = c.message;
    auto r = shard.UpdateStatus(report);
    EXPECT_EQ(r.statusChanged, c.statusChanged);
    EXPECT_EQ(r.otherChanged, c.otherChanged);
    EXPECT_EQ(shard.Status.value, c.statusAfter);
    // Checks the stored value as well as the flags, since an ignored delay must leave the old one
    // in place. Otherwise slow drift could pass in small steps without ever being flagged.
    EXPECT_EQ(shard.Volatile.Delay, c.delayAfter);
  }
}

// Timestamps compare with their zone, not just by instant, so moving the same second to another
// offset sets otherChanged.
TEST(SyncStateShard, TheSameInstantInAnotherZoneIsAChange) {
  auto shard = Shard("db", "c", 1, "running");
  shard.Volatile.LastMessage = At(1'700'000'000);
  client::SynchronizationStatus report;
  report.Status = SyncStatus("running");
  report.LastMessage = At(1'700'000'000).In(3600);
  auto r = shard.UpdateStatus(report);
  EXPECT_FALSE(r.statusChanged);
  EXPECT_TRUE(r.otherChanged);
  // The last message time is not part of what IsPersistentChanged compares: against a fresh shard
  // with the same names and status, the updated one still counts as unchanged.
  EXPECT_FALSE(shard.IsPersistentChanged(Shard("db", "c", 1, "running")));
}

// Incoming and outgoing sides follow different rules. The incoming status becomes running only
// with a nonempty map whose shards are all running; a target is held in initial-sync just by
// shards that are initializing or in initial sync. One running and one failed shard therefore give
// initial-sync for the incoming side and running for the target.
TEST(SyncStateStatus, OverallStatusFollowsTheShards) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::vector<const char*>> shards;  // nullopt: no map
    const char* incomingAfter;
    const char* targetAfter;
  };
  using V = std::vector<const char*>;
  const Case cases[] = {
      {"running without a map", "running", std::nullopt, "initial-sync", "running"},
      {"running with an empty map", "running", V{}, "initial-sync", "running"},
      {"one shard initializing", "running", V{"running", "initializing"}, "initial-sync", "initial-sync"},
      {"one shard in initial sync", "running", V{"initial-sync"}, "initial-sync", "initial-sync"},
      {"all running", "initial-sync", V{"running", "running"}, "running", "running"},
      {"failed shards hold the incoming status back", "running", V{"running", "failed"}, "initial-sync", "running"},
      {"cancelling shards hold the incoming status back", "running", V{"running", "cancelling"}, "initial-sync",
       "running"},
      {"initializing is never changed", "initializing", V{"running"}, "initializing", "initializing"},
      {"failed is never changed", "failed", std::nullopt, "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingSynchronizationState in;
    OutgoingSynchronizationState target;
    in.Status = target.Status = SyncStatus(c.status);
    // Without a list the maps stay absent; an empty list still creates them, which keeps the first
    // two rows distinct.
    if (c.shards) {
      in.Shards.emplace();
      target.Shards.emplace();
      // The running index gives each shard its own key, db:c:0 then db:c:1. With a fixed index,
      // two shards would land on one key and the mixed rows would test a single shard.
      int i = 0;
      for (const char* s : *c.shards) {
        auto shard = Shard("db", "c", i++, s);
        in.AddShardState(shard.CreateShardKey(), shard);
        target.AddShardState(shard.CreateShardKey(), shard);
      }
    }
    in.UpdateStatusFromShardStates();
    target.UpdateStatusFromShardStates();
    EXPECT_EQ(in.Status.value, c.incomingAfter);
    EXPECT_EQ(target.Status.value, c.targetAfter);
  }

  // Two running shards of the three the inventory task counted: one is
  // missing, the synchronization does not run yet.
  IncomingSynchronizationState in;
  in.Status = SyncStatus("running");
  in.TotalShardsCount = 3;
  for (int i = 0; i < 2; ++i) {
    auto shard = Shard("db", "c", i, "running");
    in.AddShardState(shard.CreateShardKey(), shard);
  }
  in.UpdateStatusFromShardStates();
  EXPECT_EQ(in.Status.value, "initial-sync");
  // Lowering the expected count to the two shards present lifts the status from initial-sync back
  // to running, so the update works in both directions on the same record.
  in.TotalShardsCount = 2;
  in.UpdateStatusFromShardStates();
  EXPECT_EQ(in.Status.value, "running");
}

// The target ID is the identity: adding a known ID returns the stored target and drops the new
// request's values. Changing an existing target goes through UpdateTarget instead.
TEST(SyncStateTargets, AddTargetKeepsTheFirstValuesAndUpdatesWorkOnCopies) {
  SynchronizationState state;
  client::OutgoingSynchronizationRequest first{.ID = "T", .Target = {"https://a:1"}, .Channels = {"inv-1"}};
  auto added = state.AddTarget(first);
  EXPECT_EQ(added.Status.value, "initializing");
  EXPECT_TRUE(added.Expiration.ClientTokenExpiresAt.IsZero());
  EXPECT_FALSE(added.Shards.has_value());

  // The status is changed between the two AddTarget calls so that the second one can show it does
  // not reset a target to initializing.
  ASSERT_TRUE(state.UpdateTarget("T", [](OutgoingSynchronizationState& t) { t.Status = SyncStatus("running"); }));
  client::OutgoingSynchronizationRequest second{.ID = "T", .Target = {"https://b:2"}, .Channels = {"inv-2"}};
  auto again = state.AddTarget(second);
  EXPECT_EQ(again.Request.Target, client::Endpoint{"https://a:1"});
  EXPECT_EQ(again.Request.Channels.Inventory, "inv-1");
  EXPECT_EQ(again.Status.value, "running");

  // With no callback, UpdateTarget only answers whether the target exists.
  EXPECT_TRUE(state.UpdateTarget("T", nullptr));
  // For an unknown ID the callback must not run at all; ADD_FAILURE fails the test if it does.
  EXPECT_FALSE(state.UpdateTarget("U", [](OutgoingSynchronizationState&) { ADD_FAILURE(); }));
  EXPECT_TRUE(state.IsTopicInUse("inv-1"));
  EXPECT_FALSE(state.HasActiveBarriers());
  EXPECT_TRUE(state.RemoveTarget("T"));
  // The second removal finds nothing and returns false, so the result tells whether a target was
  // really removed.
  EXPECT_FALSE(state.RemoveTarget("T"));
}

TEST(SyncStateShards, KeysBookkeepingAndCloneIndependence) {
  IncomingSynchronizationState in;
  EXPECT_FALSE(in.UpdateShardState("db", "c", 12, nullptr)) << "absent map";
  // The key is built from the shard's own names, so it is returned even when there is no map and
  // nothing to remove.
  auto removed = in.RemoveShardState(Shard("db", "c", 12, ""));
  EXPECT_EQ(removed.key, "db:c:12");
  EXPECT_FALSE(removed.existed);

  // The colon in the collection name is deliberate: the key gets four parts, so splitting a key at
  // its colons does not give the names back reliably.
  auto shard = Shard("db", "a:b", 3, "initializing");
  EXPECT_EQ(shard.CreateShardKey(), "db:a:b:3") << "no escaping";
  in.AddShardState(shard.CreateShardKey(), shard);
  EXPECT_TRUE(in.UpdateShardState("db", "a:b", 3, nullptr));
  // The callback receives the stored shard by reference together with its key, so setting Reset
  // needs no separate save.
  EXPECT_TRUE(in.UpdateShardState("db", "a:b", 3, [](ShardSynchronizationState& s, const ShardKey& key) {
    EXPECT_EQ(key, "db:a:b:3");
    s.Reset = true;
  }));
  EXPECT_TRUE(in.Shards->at("db:a:b:3").Reset);
  EXPECT_TRUE(in.IsTopicInUse("ctl-3"));
  EXPECT_TRUE(in.IsTopicInUse("data-3"));
  // Topics match by whole name; a prefix of a used topic is not in use.
  EXPECT_FALSE(in.IsTopicInUse("data-"));

  SynchronizationState state;
  state.Incoming = in;
  state.Incoming.Request.Source = {"https://s:1"};
  state.AddTarget({.ID = "T", .Target = {"https://t:1"}});
  // Shard map, endpoint list and targets are each changed in the copy below. The original must
  // keep one shard, one source, one target endpoint and no target U, which fails if Clone shares
  // any of these containers.
  SynchronizationState copy = state.Clone();
  copy.Incoming.Shards->clear();
  copy.Incoming.Request.Source.push_back("https://s:2");
  copy.UpdateTarget("T", [](OutgoingSynchronizationState& t) { t.Request.Target.clear(); });
  copy.AddTarget({.ID = "U"});
  EXPECT_EQ(state.Incoming.Shards->size(), 1u);
  EXPECT_EQ(state.Incoming.Request.Source.size(), 1u);
  EXPECT_EQ(state.FindTarget("T")->Request.Target.size(), 1u);
  EXPECT_EQ(state.FindTarget("U"), nullptr);

  EXPECT_TRUE(state.Incoming.IsForce()) << "an unset force flag counts as set";
  // Reset drops the map itself instead of clearing it, so afterwards the shards count as absent,
  // not as empty.
  state.Incoming.Reset();
  EXPECT_FALSE(state.Incoming.Shards.has_value());
  EXPECT_EQ(state.Incoming.Status.value, "inactive");
}

TEST(SyncStateTokens, RenewalAndExpiryRules) {
  using namespace std::chrono_literals;
  // A fixed current time keeps the rows near the limits exact however long the test runs.
  const Time now = Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    std::string token;
    std::optional<Duration> left;  // nullopt: unknown expiry
    bool renew, expired;
  };
  // The rows bracket the renewal limit: 1 h 59 min left asks for renewal, 2 h 1 min does not. A
  // token with no time left already counts as expired, and an unknown expiry counts as both due
  // and expired. Without a token there is nothing to renew.
  const Case cases[] = {
      {"no client token", "", 1min, false, false},
      {"unknown expiry", "tok", std::nullopt, true, true},
      {"1 h 59 min left", "tok", 1h + 59min, true, false},
      {"2 h 1 min left", "tok", 2h + 1min, false, false},
      {"expires now", "tok", 0s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteMessageQueueConfig remote;
    remote.Config.Authentication.Client.ClientToken = c.token;
    // Rows with an unknown expiry leave the default zero time in place.
    if (c.left) remote.Expiration = NewClientTokenExpiration(now, *c.left);
    OutgoingSynchronizationState target;
    // The target gets the same configuration and expiry, because both types must reach the same
    // renewal decision.
    target.Request.MessageQueueConfig = remote.Config;
    target.Expiration = remote.Expiration;
    EXPECT_EQ(remote.ClientTokenRenewalNeeded(now), c.renew);
    EXPECT_EQ(target.ClientTokenRenewalNeeded(now), c.renew);
    // The expired column has no effect in the row without a token.
    if (!c.token.empty()) {
      EXPECT_EQ(remote.IsExpired(now), c.expired);
    }
  }

  RemoteMessageQueueConfig a;
  a.Config.Endpoints = {"https://x:1", "https://y:1"};
  RemoteMessageQueueConfig b = a;
  EXPECT_TRUE(a.Equals(b));
  b.Config.Endpoints = {"https://y:1", "https://x:1"};
  EXPECT_FALSE(a.Equals(b)) << "endpoint order counts";
  b = a;
  // Both sides hold the same instant at different offsets, yet Equals tells them apart.
  b.Expiration.ClientTokenExpiresAt = At(0).In(60);
  a.Expiration.ClientTokenExpiresAt = At(0);
  EXPECT_FALSE(a.Equals(b)) << "expiry compares as stored";
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::sync_state_test
