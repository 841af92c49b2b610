/*
 * Pins down the filter rules at three levels: the bare matchers through tables of list, value and
 * expected answer, the parsing of flags into a record, and the records' combined checks. The
 * tables print the list and value of a failing case, so a new case needs only a new row. The later
 * tests fill the records directly or through a flag set, and no server is involved.
 */
#include "cmd/vivodareze/get_filter.h"

#include <gtest/gtest.h>

namespace vivodareze::cmd::vivodareze {
namespace {

// The pairs with the same entries in opposite order, such as "a", "-a" and "-a", "a", fix that
// order decides. A matcher that checked all exclusions first would fail the first of them.
TEST(FilterMatch, TextLists) {
  struct Case {
    std::vector<std::string> list;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {{}, "", true},
      {{}, "db", true},
      {{"-a", "-b"}, "c", true},
      {{"-a", "-b"}, "b", false},
      {{"a", "-b"}, "c", false},
      {{"a", "-b"}, "a", true},
      {{"a", "-a"}, "a", true},   // the first match decides
      {{"-a", "a"}, "a", false},
      {{"-"}, "", false},         // the single "-" excludes only the empty value
      {{"-"}, "x", true},
      {{""}, "", true},           // an empty entry includes only the empty value
      {{""}, "x", false},
      {{"-prod"}, "pro", true},   // an exclusion compares the whole rest
      {{"-pro"}, "prod", true},
      {{"Prod"}, "prod", false},  // bytes, case matters
      {{" a"}, "a", false},       // nothing trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchText(c.list, c.value), c.want) << ::testing::PrintToString(c.list) << " '" << c.value << "'";
  }
}

// In the list 3, -5 the index 4 matches neither entry, and the 3 counts as an inclusion, so the
// answer is false. The INT64_MIN rows cover the one entry whose negation does not fit in a signed
// 64-bit integer.
TEST(FilterMatch, ShardLists) {
  struct Case {
    std::vector<int64_t> list;
    int64_t index;
    bool want;
  };
  constexpr int64_t kBig = int64_t{1} << 32;  // beyond 32 bits, whose low half is 0
  const Case cases[] = {
      {{}, 7, true},
      {{-1, -2}, 0, true}, {{-1, -2}, 1, false}, {{-1, -2}, 2, false}, {{-1, -2}, 3, true},
      {{0}, 0, true},      {{0}, 1, false},      // -0 is the integer 0: shard 0 only
      {{2, -2}, 2, true},  {{-2, 2}, 2, false},  {{3, -5}, 4, false},
      // 64-bit entries are compared whole, not cut to 32 bits.
      {{kBig}, kBig, true}, {{kBig}, 0, false}, {{-kBig}, kBig, false}, {{-kBig}, 0, true},
      {{INT64_MAX}, INT64_MAX, true}, {{-INT64_MAX}, INT64_MAX, false}, {{-INT64_MAX}, 1, true},
      // The lowest entry excludes 2^63, which no index is.
      {{INT64_MIN}, INT64_MAX, true}, {{INT64_MIN}, 0, true}, {{INT64_MIN}, INT64_MIN, true},
      {{-1}, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchShardIndex(c.list, c.index), c.want) << ::testing::PrintToString(c.list) << " " << c.index;
  }
}

// Goes through the flag set as a command line would, so it covers the registration order, the
// parsing and the pointers into the record together.
TEST(FilterMatch, FlagsParseIntoTheRecords) {
  filterStatusOptions f;
  cmd::cli::FlagSet flags;
  f.ConfigureFlags(flags);
  std::vector<std::string> names;
  for (cmd::cli::Flag* flag : flags.Flags()) names.push_back(flag->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"database", "collection", "shard", "target", "status"}));
  // The list grows with each Set: the first adds 0 and 3, and the second appends -4 instead of
  // replacing them.
  ASSERT_TRUE(flags.Lookup("shard")->Set("-0,3"));
  ASSERT_TRUE(flags.Lookup("shard")->Set("-4"));
  EXPECT_EQ(f.Shard, (std::vector<int64_t>{0, 3, -4}));
  // This is -(2^32 + 1), which would turn into -1 if it were cut to 32 bits.
  ASSERT_TRUE(flags.Lookup("shard")->Set("-4294967297"));
  EXPECT_EQ(f.Shard.back(), -4294967297);
  EXPECT_FALSE(f.IncludeShardIndex(4294967297));
  // One more than INT64_MAX, so it must be refused rather than wrapped or clamped.
  EXPECT_FALSE(flags.Lookup("shard")->Set("9223372036854775808"));
  EXPECT_FALSE(flags.Lookup("shard")->Set("x1"));
  EXPECT_TRUE(f.IsSet());
}

// Checks how the lists work together, above all for tasks and shards where a field is empty, since
// an empty field is matched like any other text.
TEST(FilterMatch, CombinedChecks) {
  filterTaskOptions tasks;
  tasks.Database = {"db1"};
  client::TaskInfo inventory;
  inventory.Task.Type = tasks::TaskTypeSendInventory;
  inventory.Task.TargetID = "t1";
  client::TaskInfo shard = inventory;
  shard.Task.Type = tasks::TaskTypeSendShard;
  shard.Task.Database = "db1";
  shard.Task.Collection = "c";
  EXPECT_FALSE(tasks.IncludeTask(inventory)) << "a database inclusion hides inventory tasks";
  EXPECT_TRUE(tasks.IncludeTask(shard));

  filterTaskOptions by_target;
  by_target.Target = {"t1"};
  client::TaskInfo target_side = shard;
  target_side.Task.TargetID = "";
  EXPECT_TRUE(by_target.IncludeTask(shard));
  EXPECT_FALSE(by_target.IncludeTask(target_side)) << "a target inclusion hides target-side tasks";
  // The target still matches here, so the type exclusion alone turns the answer to false.
  by_target.Type = {"-send-shard"};
  EXPECT_FALSE(by_target.IncludeTask(shard));

  filterStatusOptions status;
  status.Status = {"excluded"};
  status.Target = {"other"};  // not consulted by IncludeShard
  EXPECT_TRUE(status.IncludeShard("db", "c", 1, "excluded"));
  EXPECT_FALSE(status.IncludeShard("db", "c", 1, "running"));
  EXPECT_FALSE(status.IsSet()) << "target, status and type entries do not count";
  EXPECT_FALSE(status.IncludeTarget(""));

  filterOptions dash;
  dash.Target = {"-"};
  EXPECT_FALSE(dash.IncludeTarget("")) << "the single '-' hides the incoming side";
  EXPECT_TRUE(dash.IncludeTarget("t1"));
  filterOptions other;
  other.Target = {"-t2"};
  // A list with exclusions only admits whatever it does not name, and that includes the empty
  // target.
  EXPECT_TRUE(other.IncludeTarget(""));
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
