/*
 * Pins down the sign of tick comparison, the inclusive borders of key ranges and the way list
 * searches stop early. The cases are plain values with no server behind them, so a failure here
 * points at the value types themselves.
 */
#include "pkg/sorveldb/replication_types.h"

#include <gtest/gtest.h>

namespace vivodareze::sorveldb {
namespace {

TEST(Tick, CompareAnswersPlusOneWhenTheReceiverComesFirst) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // The 9 and 10 pairs would come out the other way round if ticks were compared as text.
  for (const Case& c : std::vector<Case>{{"10", "9", -1}, {"9", "10", 1}, {"10", "10", 0}}) {
    auto got = Tick(c.a).Compare(Tick(c.b));
    ASSERT_TRUE(got) << c.a << " vs " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // A bad tick has to fail on either side of the comparison.
  for (const char* bad : {"", "12x", "x"}) {
    EXPECT_FALSE(Tick(bad).Compare(Tick("3"))) << bad;
    EXPECT_FALSE(Tick("3").Compare(Tick(bad))) << bad;
  }
}

TEST(KeysChunk, CompareAndOverlaps) {
  // Both borders belong to the range, so "b" and "d" answer 0.
  KeysChunk bd{"b", "d", "h"};
  const std::vector<std::pair<std::string, int>> keys = {{"a", -1}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 1}};
  for (const auto& [key, want] : keys) EXPECT_EQ(bd.Compare(key), want) << key;
  EXPECT_TRUE(bd.Overlaps({"a", "b", ""}));
  EXPECT_TRUE(bd.Overlaps({"a", "z", ""}));  // contains it entirely
  EXPECT_FALSE(bd.Overlaps({"e", "f", ""}));
  EXPECT_TRUE(bd.RangeEquals({"b", "d", "other"}));
  EXPECT_FALSE(bd.Equals({"b", "d", "other"}));
}

TEST(KeysChunkList, ContainsKeyAndChunk) {
  KeysChunkList list = {{"a", "b", "1"}, {"d", "e", "2"}, {"f", "g", "3"}, {"h", "i", "4"}};
  EXPECT_EQ(list.ContainsKey("e")->Hash, "2");
  // The walk stops at d..e, the first chunk that starts after "c".
  EXPECT_FALSE(list.ContainsKey("c"));  // between two chunks
  EXPECT_FALSE(list.ContainsKey("z"));
  // Overlapping runs separated by a chunk that does not overlap: only the first.
  KeysChunkList split = {{"a", "c", "1"}, {"c", "d", "2"}, {"x", "y", "3"}, {"b", "b", "4"}};
  auto [chunks, positions] = split.ContainsChunk({"b", "c", ""});
  ASSERT_EQ(chunks.size(), 2u);
  // The fourth chunk, b..b, also overlaps b..c but comes after x..y, which ended the run.
  EXPECT_EQ(positions, (std::vector<size_t>{0, 1}));
  auto none = list.ContainsChunk({"j", "k", ""});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

}  // namespace
}  // namespace vivodareze::sorveldb
