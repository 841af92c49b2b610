/*
 * Runs the compatibility rules through CompareClusterConfigurations on pairs of configurations
 * built in memory. Each case starts from two equal clusters that produce no messages, changes a
 * few fields and compares the complete result, so an unexpected extra message fails as surely as a
 * missing one. Further tests cover the force flag, the JSON form of an empty result and the
 * writing of sizes.
 */
#include "services/syncmaster/compatibility.h"

#include <gtest/gtest.h>

namespace vivodareze::services::syncmaster::compatibility_test {
namespace {

using client::ClusterConfiguration;
using client::MasterInfo;
using client::SyncCompatibility;

// Decimal, to match the units of DecimalSize. The 64-bit type matters for the multiples used
// below, such as 2000 * kGB, which do not fit into 32 bits.
constexpr int64_t kGB = 1000LL * 1000 * 1000;

// A cluster that is compatible with itself: 3.11.2, 3 DB servers, one master.
ClusterConfiguration Cluster() {
  // MastersInfo and the disk figures stay unset, so the masters' and disk rules report nothing
  // until a case fills them in.
  ClusterConfiguration c;
  c.Version.Version = quorvex::v2::sorveldb::shared::Version("3.11.2");
  c.DBServersCount = 3;
  c.IsCluster = true;
  c.MaxUsedReplicationFactor = 2;
  c.MaxUsedNumberOfShards = 1;
  return c;
}

std::vector<MasterInfo> Masters(std::initializer_list<std::pair<const char*, const char*>> idAndVersion) {
  std::vector<MasterInfo> out;
  for (auto [id, version] : idAndVersion) {
    // The endpoint is derived from the ID, so a master shared by both sides shows the same
    // endpoint twice in the expected message.
    out.push_back({.ID = id, .Endpoint = std::string("https://") + id + ":8629", .Version = version});
  }
  return out;
}

TEST(Compatibility, RulesGiveTheirExactErrorsAndWarnings) {
  struct Case {
    const char* name;
    std::function<void(ClusterConfiguration& s, ClusterConfiguration& t)> adjust;
    SyncCompatibility want;
  };
  const Case cases[] = {
      {"identical clusters", [](auto&, auto&) {}, {}},
      {"3.11.2 against 3.10.9",
       [](auto&, auto& t) { t.Version.Version = quorvex::v2::sorveldb::shared::Version("3.10.9"); },
       {.Errors = {R"(target cluster has lower version "3.10.9" than source cluster "3.11.2")"}}},
      {"3.11.2 against 3.11.10",
       [](auto&, auto& t) { t.Version.Version = quorvex::v2::sorveldb::shared::Version("3.11.10"); }, {}},
      {"a unipart source", [](auto& s, auto&) { s.ForceUnipart = true; },
       {.Warnings = {"target cluster is not unipart model, but source cluster is unipart model"}}},
      {"a unipart target, source with single shards", [](auto&, auto& t) { t.ForceUnipart = true; },
       {.Warnings = {"target cluster is unipart model, but source cluster is not unipart model"}}},
      {"a unipart target, source collection of 4 shards",
       [](auto& s, auto& t) {
         t.ForceUnipart = true;
         // More than one shard turns the warning of the case before into an error that begins with
         // the same text.
         s.MaxUsedNumberOfShards = 4;
       },
       {.Errors = {"target cluster is unipart model, but source cluster is not unipart model, and it has collection "
                   "with multiple shards"}}},
      {"fewer DB servers", [](auto&, auto& t) { t.DBServersCount = 2; },
       {.Errors = {R"(source cluster has more "3" DB servers than target cluster "2")"}}},
      {"fewer DB servers, unipart on both sides",
       [](auto& s, auto& t) {
         t.DBServersCount = 2;
         // The source's flag lifts the comparison of server counts, and setting it on both sides
         // keeps the sharding rule silent. Two servers still suffice for replication factor 2, so
         // nothing is left to report.
         s.ForceUnipart = t.ForceUnipart = true;
       },
       {}},
      {"one DB server",
       [](auto&, auto& t) { t.DBServersCount = 1; },
       {.Errors = {R"(source cluster has more "3" DB servers than target cluster "1")",
                   "source cluster uses collections with replication factor 2, but target cluster can support only 1 "
                   "(number of DB Servers)"}}},
      {"single servers",
       [](auto& s, auto& t) { s.IsCluster = t.IsCluster = false; },
       {.Errors = {R"(source cluster must be type of "cluster")", R"(target cluster must be type of "cluster")"}}},
      {"a shared master",
       [](auto& s, auto& t) {
         // Only "m2" is on both sides. The versions are all equal, which keeps the version message
         // out of the expected result.
         s.MastersInfo = Masters({{"m1", "2.19.1"}, {"m2", "2.19.1"}});
         t.MastersInfo = Masters({{"m3", "2.19.1"}, {"m2", "2.19.1"}});
       },
       {.Errors = {R"(master "https://m2:8629" in source cluster intersects with master "https://m2:8629" in the target cluster)"}}},
      {"master versions 2.19.1 and 2.18.0 against 2.19.3",
       [](auto& s, auto& t) {
         // The source is mixed in itself, which is enough for an error although its first master
         // matches the target's 2.19.3.
         s.MastersInfo = Masters({{"m1", "2.19.1"}, {"m2", "2.18.0"}});
         t.MastersInfo = Masters({{"m3", "2.19.3"}});
       },
       {.Errors = {R"(source VivodaReze masters versions "[2.19.1 2.18.0]" are incompatible with target VivodaReze masters versions "[2.19.3]")"}}},
      {"master versions 2.19.1 and 2.19.7 on both sides",
       [](auto& s, auto& t) {
         // Differences in the patch level alone are accepted, within a side and across the two.
         s.MastersInfo = Masters({{"m1", "2.19.1"}, {"m2", "2.19.7"}});
         t.MastersInfo = Masters({{"m3", "2.19.7"}, {"m4", "2.19.1"}});
       },
       {}},
      {"no masters on one side", [](auto& s, auto&) { s.MastersInfo = Masters({{"m1", "1.0.0"}}); }, {}},
      {"disk: 1 TB total, 200 GB free against 500 GB free",
       [](auto& s, auto& t) {
         // 1000 GB total less 200 GB free makes 800 GB in use, more than the 500 GB free on the
         // target.
         s.DiskSpaceTotal = 1000 * kGB;
         s.DiskSpaceFree = 200 * kGB;
         t.DiskSpaceTotal = 2000 * kGB;
         t.DiskSpaceFree = 500 * kGB;
       },
       {.Warnings = {"source disk usage (800 GB) is higher than target free disk space (500 GB)"}}},
      {"disk figures missing on one side",
       [](auto& s, auto& t) {
         s.DiskSpaceTotal = 1000 * kGB;
         s.DiskSpaceFree = 200 * kGB;
         // The target's total is left unset. One missing figure out of four silences the rule,
         // though the other numbers are those of the case above.
         t.DiskSpaceFree = 500 * kGB;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh clusters for each case, so the changes of one cannot leak into the next.
    auto s = Cluster(), t = Cluster();
    c.adjust(s, t);
    EXPECT_EQ(CompareClusterConfigurations(s, t, log::Logger()), c.want);
  }
}

TEST(Compatibility, ForceOverrulesWarningsOnly) {
  SyncCompatibility warningsOnly{.Warnings = {"w"}};
  EXPECT_TRUE(warningsOnly.IsCompatible(true));
  EXPECT_FALSE(warningsOnly.IsCompatible(false));
  // An error blocks the synchronization even with force, which is passed as true here.
  EXPECT_FALSE((SyncCompatibility{.Errors = {"e"}}).IsCompatible(true));
  // Empty lists are left out of the JSON, not written as empty arrays.
  EXPECT_EQ(json::Marshal(SyncCompatibility{}).value_or(""), "{}");
}

TEST(Compatibility, SizesAreWrittenInDecimalUnits) {
  EXPECT_EQ(DecimalSize(999), "999 B");
  EXPECT_EQ(DecimalSize(1500), "1.5 kB");
  EXPECT_EQ(DecimalSize(800 * kGB), "800 GB");
  // The unit changes at exactly 1000, and a value below ten gets one decimal, hence "1.0 TB" and
  // not "1000 GB". The lines before it cover plain bytes, a fraction and a whole number.
  EXPECT_EQ(DecimalSize(1000 * kGB), "1.0 TB");
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::compatibility_test
