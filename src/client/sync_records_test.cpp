/*
 * Pins down how the sync records behave: how status texts are classified, how a synchronization
 * request is decoded, validated and compared, when a compatibility result becomes an error, and
 * how checksum responses and data center inventories are collected and queried. The tests share no
 * state. Those on validation and comparison start from the valid request that Request() builds and
 * change one copy at a time. Several expectations concern empty, absent or repeated input, since
 * callers see those cases as ordinary results and not as failures.
 */
#include "client/sync_records.h"

#include <gtest/gtest.h>

#include "client/status_error.h"

namespace vivodareze::client {
namespace {

TEST(SyncStatusTest, Operations) {
  struct Case {
    SyncStatus status;
    std::string normalized;
    bool inactive_or_empty, initial_sync_or_running, active;
  };
  // Inactive and active are not opposites: "cancelling" and "failed" are neither. "initializing"
  // is active but does not yet count as initial sync or running.
  const Case cases[] = {
      {"", "inactive", true, false, false},
      {"inactive", "inactive", true, false, false},
      {"initializing", "initializing", false, false, true},
      {"initial-sync", "initial-sync", false, true, true},
      {"running", "running", false, true, true},
      {"cancelling", "cancelling", false, false, false},
      {"failed", "failed", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.Normalize().value, c.normalized) << c.status.value;
    EXPECT_EQ(c.status.IsInactiveOrEmpty(), c.inactive_or_empty) << c.status.value;
    EXPECT_EQ(c.status.IsInitialSyncOrRunning(), c.initial_sync_or_running) << c.status.value;
    EXPECT_EQ(c.status.IsActive(), c.active) << c.status.value;
  }
  // Equals normalises both sides, so the empty text matches "inactive" although the stored values
  // differ.
  EXPECT_TRUE(SyncStatus("").Equals(SyncStatusInactive));
  EXPECT_FALSE(SyncStatusRunning.Equals(SyncStatusFailed));
  EXPECT_EQ(SyncStatusFailed.GetShardStatusMessage(), "shard's status failed");
  // The message uses the raw value, so an empty status leaves the trailing space and is not shown
  // as "inactive".
  EXPECT_EQ(SyncStatus("").GetShardStatusMessage(), "shard's status ");
  ASSERT_EQ(ValidSyncStatusValues().size(), 6u);
  EXPECT_EQ(ValidSyncStatusValues().front(), SyncStatusInactive);
  EXPECT_EQ(ValidSyncStatusValues().back(), SyncStatusFailed);
}

TEST(SyncStatusTest, DetailsAndRoles) {
  EXPECT_TRUE(GetSyncStatusDetailsShort.IsValid());
  EXPECT_TRUE(GetSyncStatusDetailsFull.IsValid());
  // The match is case-sensitive, and unlike a sync status an empty detail level has no default
  // meaning.
  EXPECT_FALSE(GetSyncStatusDetails("Full").IsValid());
  EXPECT_FALSE(GetSyncStatusDetails("").IsValid());
  EXPECT_TRUE(RoleMaster.IsMaster());
  EXPECT_FALSE(RoleMaster.IsWorker());
  EXPECT_TRUE(RoleWorker.IsWorker());
  EXPECT_FALSE(Role("Master").IsMaster());
}

TEST(SyncInfoTest, InactivityAndOutgoingStatus) {
  SyncInfo info;
  info.Status = SyncStatusInactive;
  EXPECT_TRUE(info.IsInactive());
  info.Status = "";
  EXPECT_TRUE(info.IsInactive());
  // An inactive status is not enough: one remaining shard, or further down any outgoing entry,
  // makes the whole info count as not inactive.
  info.ShardsCount = 1;
  EXPECT_FALSE(info.IsInactive());
  info.ShardsCount = 0;
  // The id "t2" appears twice with different statuses, to show that the lookup returns the first
  // match, "running", and not the later "failed".
  info.Outgoing = {OutgoingSyncInfo{"t1", {}, ""}, OutgoingSyncInfo{"t2", {}, SyncStatusRunning},
                   OutgoingSyncInfo{"t2", {}, SyncStatusFailed}};
  EXPECT_FALSE(info.IsInactive());
  // The stored status of "t1" is empty, yet the lookup returns it normalised to "inactive".
  EXPECT_EQ(info.GetOutgoingStatus("t1"), std::make_pair(SyncStatusInactive, true));
  EXPECT_EQ(info.GetOutgoingStatus("t2"), std::make_pair(SyncStatusRunning, true));
  // An unknown id gives an empty status, so the second member is what tells "not found" from
  // "found and inactive".
  EXPECT_EQ(info.GetOutgoingStatus("t3"), std::make_pair(SyncStatus(), false));
}

// Builds a request that passes Validate as it stands. Each call returns a new value, so a test can
// alter its copy without affecting another.
SynchronizationRequest Request() {
  SynchronizationRequest r;
  r.Source = Endpoint{"https://src1:8629", "https://src2:8629"};
  r.Authentication.Client = {"CERT", "KEY", "TOKEN"};
  r.Authentication.CACertificate = "CA";
  return r;
}

TEST(SynchronizationRequestTest, IsForceDefaultsToTrue) {
  auto absent = json::Unmarshal<SynchronizationRequest>(R"({"source":["https://s:1"]})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->IsForce());
  auto off = json::Unmarshal<SynchronizationRequest>(R"({"force":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->IsForce());
  // An explicit null decodes without error and leaves Force unset, unlike false, which is stored.
  auto null = json::Unmarshal<SynchronizationRequest>(R"({"force":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Force.has_value());
}

TEST(SynchronizationRequestTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(SynchronizationRequest&)> change;
    std::string error;
  };
  // Each case changes one valid request; an empty error text means that validation must still
  // succeed.
  const Case cases[] = {
      {"valid", [](SynchronizationRequest&) {}, ""},
      {"token and force are not examined",
       [](SynchronizationRequest& r) {
         r.Authentication.Client.ClientToken.clear();
         r.Force = false;
       },
       ""},
      {"no source", [](SynchronizationRequest& r) { r.Source.clear(); }, "source missing: bad request"},
      {"bad source", [](SynchronizationRequest& r) { r.Source.push_back("src:8629"); },
       "Invalid source: Endpoint 'src:8629' is missing a host: bad request"},
      {"no certificate", [](SynchronizationRequest& r) { r.Authentication.Client.ClientCertificate.clear(); },
       "clientCertificate missing: bad request"},
      {"no key", [](SynchronizationRequest& r) { r.Authentication.Client.ClientKey.clear(); },
       "clientKey missing: bad request"},
      {"no CA", [](SynchronizationRequest& r) { r.Authentication.CACertificate.clear(); },
       "caCertificate missing: bad request"},
      {"first failure wins",
       [](SynchronizationRequest& r) {
         // Key and CA certificate are both missing, but only the key is reported, which fixes the
         // order of these two checks.
         r.Authentication.Client.ClientKey.clear();
         r.Authentication.CACertificate.clear();
       },
       "clientKey missing: bad request"},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps the removals of one case from leaking into the next.
    SynchronizationRequest r = Request();
    c.change(r);
    auto result = r.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name;
      // A successful result carries no error to look at, so the checks below are skipped.
      continue;
    }
    // This must be an ASSERT: reading error() from a successful result would not be valid.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
    EXPECT_TRUE(IsStatusErrorWithCode(result.error(), 400, {"bad request"})) << c.name;
  }
}

TEST(SynchronizationRequestTest, IsSameAndClone) {
  SynchronizationRequest a = Request();
  SynchronizationRequest b = Request();
  b.Source = Endpoint{"https://other:8629", "https://src2:8629/"};  // one shared endpoint, normalised
  // Token and force now differ as well, and the requests still count as the same, so neither takes
  // part in the comparison.
  b.Authentication.Client.ClientToken = "OTHER";
  b.Force = false;
  EXPECT_TRUE(a.IsSame(b));
  b.Source = Endpoint{"https://other:8629"};
  EXPECT_FALSE(a.IsSame(b));
  SynchronizationRequest c = Request();
  // The sources are equal here; a different client key is enough to make the requests differ,
  // whereas a different token was not.
  c.Authentication.Client.ClientKey = "KEY2";
  EXPECT_FALSE(a.IsSame(c));
  SynchronizationRequest clone = a.Clone();
  // The clone grows to three endpoints while the original keeps its two, so the list is not
  // shared.
  clone.Source.push_back("https://x:1");
  EXPECT_EQ(a.Source.size(), 2u);
}

TEST(SyncCompatibilityTest, IsCompatibleAndConvertToError) {
  const SyncCompatibility warnings_only{{}, {"w<1>"}};
  const SyncCompatibility one_error{{"e1"}, {"w1"}};
  EXPECT_TRUE(SyncCompatibility{}.IsCompatible(false));
  EXPECT_FALSE(warnings_only.IsCompatible(false));
  // The flag makes warnings acceptable; errors make the result incompatible with either value.
  EXPECT_TRUE(warnings_only.IsCompatible(true));
  EXPECT_FALSE(one_error.IsCompatible(false));
  EXPECT_FALSE(one_error.IsCompatible(true));

  // The returned error is unset exactly where IsCompatible is true for the same flag in these
  // cases.
  EXPECT_FALSE(warnings_only.ConvertToError(true));
  EXPECT_FALSE(SyncCompatibility{}.ConvertToError(false));
  EXPECT_EQ(warnings_only.ConvertToError(false).Text(), R"({"warnings":["w\u003c1\u003e"]})");
  // With warnings accepted, the text leaves out "w1" and lists the error alone.
  EXPECT_EQ(one_error.ConvertToError(true).Text(), R"({"errors":["e1"]})");
  EXPECT_EQ(one_error.ConvertToError(false).Text(), R"({"errors":["e1"],"warnings":["w1"]})");
}

TEST(ChecksumTest, AddingAndComparing) {
  ChecksumSynchronizationResponse r;
  r.AddShardsChecksums("db", "c", 0, {});
  r.AddIndexesChecksums("db", "c", {});
  r.AddViewChecksums("db", "v", {});
  EXPECT_TRUE(r.Databases.empty());  // empty lists add nothing

  r.AddShardsChecksums("db", "c", 0, {{"a"}});
  // Adding appends and does not replace: shard 0 now holds "a" twice, which compares as the same,
  // while shard 1 holds "a" and "b" and does not.
  r.AddShardsChecksums("db", "c", 0, {{"a"}});
  r.AddShardsChecksums("db", "c", 1, {{"a"}, {"b"}});
  EXPECT_TRUE(r.AreShardsTheSame("db", "c", 0));
  EXPECT_FALSE(r.AreShardsTheSame("db", "c", 1));
  EXPECT_TRUE(r.AreShardsTheSame("db", "c", 7));  // no checksums
  EXPECT_TRUE(r.AreShardsTheSame("nodb", "c", 0));
  EXPECT_EQ(r.GetChecksums("db", "c", 1), (std::vector<ShardChecksum>{{"a"}, {"b"}}));
  EXPECT_TRUE(r.GetChecksums("db", "missing", 1).empty());

  // Views into a database holding only collections, and shards into one
  // holding only views, keep the existing entries.
  r.AddViewChecksums("db", "v", {"x"});
  EXPECT_EQ(r.Databases["db"].Collections.size(), 1u);
  r.AddViewChecksums("views-only", "v", {"x"});
  r.AddShardsChecksums("views-only", "c", 0, {{"s"}});
  EXPECT_EQ(r.GetViewChecksum("views-only", "v"), std::make_pair(true, std::vector<std::string>{"x"}));
  EXPECT_EQ(r.GetChecksums("views-only", "c", 0).size(), 1u);

  struct Case {
    std::vector<std::string> list;
    bool same;
  };
  // In {"a", "a", "b"} only the last entry differs, so comparing just the first two would wrongly
  // pass. A single entry is trivially the same.
  const Case cases[] = {{{"a", "a", "b"}, false}, {{"a", "a"}, true}, {{"a"}, true}, {{"b", "a"}, false}};
  for (const Case& c : cases) {
    // Adding appends, so reusing one response would mix the lists of earlier cases into this one.
    ChecksumSynchronizationResponse x;
    x.AddIndexesChecksums("db", "c", c.list);
    EXPECT_EQ(x.GetIndexesChecksum("db", "c"), std::make_pair(c.same, c.list));
  }
  // Unknown names yield true with an empty list; the flag alone therefore does not prove that any
  // checksum was present.
  EXPECT_EQ(r.GetIndexesChecksum("db", "missing"), std::make_pair(true, std::vector<std::string>{}));
  EXPECT_EQ(r.GetIndexesChecksum("nodb", "c"), std::make_pair(true, std::vector<std::string>{}));
  EXPECT_EQ(r.GetViewChecksum("db", "nov"), std::make_pair(true, std::vector<std::string>{}));
}

TEST(ChecksumTest, MergeKeepsOwnEntriesFirst) {
  ChecksumSynchronizationResponse mine;
  mine.AddShardsChecksums("db", "c", 0, {{"mine"}});
  mine.AddIndexesChecksums("db", "c", {"idx-mine"});
  mine.AddViewChecksums("db", "v", {"view-mine"});
  ChecksumSynchronizationResponse theirs;
  theirs.AddShardsChecksums("db", "c", 0, {{"theirs"}});
  theirs.AddShardsChecksums("db", "c", 1, {{"only-theirs"}});
  // The same checksum stands on both sides, to show that merging keeps duplicates: the result has
  // "idx-mine" twice and still compares as the same.
  theirs.AddIndexesChecksums("db", "c", {"idx-mine"});
  theirs.AddViewChecksums("db", "v", {"view-theirs"});
  theirs.AddViewChecksums("db2", "v", {"x"});

  mine.Merge(theirs);
  EXPECT_EQ(mine.GetChecksums("db", "c", 0), (std::vector<ShardChecksum>{{"mine"}, {"theirs"}}));
  EXPECT_FALSE(mine.AreShardsTheSame("db", "c", 0));
  EXPECT_EQ(mine.GetChecksums("db", "c", 1), (std::vector<ShardChecksum>{{"only-theirs"}}));
  EXPECT_EQ(mine.GetIndexesChecksum("db", "c"),
            std::make_pair(true, std::vector<std::string>{"idx-mine", "idx-mine"}));
  EXPECT_EQ(mine.GetViewChecksum("db", "v"),
            std::make_pair(false, std::vector<std::string>{"view-mine", "view-theirs"}));
  EXPECT_EQ(mine.GetViewChecksum("db2", "v").second, std::vector<std::string>{"x"});

  ChecksumSynchronizationResponse empty;
  // Merging into an empty response must reproduce the source in full, including the database that
  // has only a view.
  empty.Merge(theirs);
  EXPECT_EQ(empty, theirs);

  // A response whose lists are all empty adds no entries, not even databases.
  ChecksumSynchronizationResponse hollow;
  hollow.Databases["db"].Collections["c"].Shards[0] = {};
  hollow.Databases["db"].Views["v"] = {};
  // Indexing the map creates "db3" with no collections or views at all.
  hollow.Databases["db3"];
  ChecksumSynchronizationResponse target;
  target.Merge(hollow);
  EXPECT_TRUE(target.Databases.empty());

  ChecksumSynchronizationResponse self;
  self.AddShardsChecksums("db", "c", 0, {{"a"}});
  // Source and target are the same object here. The list must be doubled exactly once, from one
  // entry to two, even though it grows while it is also being read from.
  self.Merge(self);
  EXPECT_EQ(self.GetChecksums("db", "c", 0).size(), 2u);
}

TEST(InventoryTest, ExcludedShardsAndByID) {
  EXPECT_EQ(DataCenterResponse{}.GetExcludedShardsCount(), 0);
  DataCenterResponse dc;
  dc.ID = "source";
  dc.Databases["a"].ExcludedCollections["x"].Shards = {{0, {"s0"}}, {1, {"s1"}}};
  // An ordinary collection, which must not be counted: the expected 3 is two shards of "x" plus
  // one of "z".
  dc.Databases["a"].Collections["y"].Shards = {{0, {"s2"}}};
  dc.Databases["b"].ExcludedCollections["z"].Shards = {{0, {"s3"}}};
  EXPECT_EQ(dc.GetExcludedShardsCount(), 3);

  DataCentersResponse all{{dc, DataCenterResponse{{}, "target"}}};
  // The result is optional, so an id that is not in the list gives no value instead of an empty
  // record.
  auto found = all.ByID("source");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dc);
  EXPECT_FALSE(all.ByID("proxy-1").has_value());
}

}  // namespace
}  // namespace vivodareze::client
