#include "platform/bigbuf/recycler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vivodareze::bigbuf {
namespace {

constexpr size_t kKiB = 1024;

// Small limits: the behaviour is the same as with tens of MiB.
RecyclerLimits Limits() { return {.min_block = 64 * kKiB, .max_bytes = 512 * kKiB, .idle = std::chrono::seconds(10)}; }

std::string Text(size_t capacity, char fill = 'x') {
  std::string t;
  t.reserve(capacity);
  t.assign(capacity / 2, fill);
  return t;
}

TEST(RecyclerTest, TakeServesTheSmallestKeptBlockThatFits) {
  ManualClock clock;
  Recycler r(clock, Limits());
  std::string a = Text(100 * kKiB), b = Text(200 * kKiB), c = Text(150 * kKiB);
  const char* block_b = b.data();
  const char* block_c = c.data();
  const size_t cap_c = c.capacity();
  r.Give(std::move(a));
  r.Give(std::move(b));
  r.Give(std::move(c));
  EXPECT_EQ(r.HeldBlocks(), 3u);

  std::string got = r.Take(120 * kKiB);
  EXPECT_EQ(got.data(), block_c);
  EXPECT_TRUE(got.empty());  // nothing of the text before is left in it
  EXPECT_EQ(got.capacity(), cap_c);
  EXPECT_EQ(r.Take(160 * kKiB).data(), block_b);
  EXPECT_EQ(r.HeldBlocks(), 1u);

  // Nothing kept fits: a new block, with room for a text a few bytes
  // longer, and the kept one stays.
  std::string fresh = r.Take(300 * kKiB + 1);
  EXPECT_GE(fresh.capacity(), 300 * kKiB + 100);
  EXPECT_LE(fresh.capacity(), 300 * kKiB + 64 * kKiB);
  EXPECT_EQ(r.HeldBlocks(), 1u);
  // Below the smallest block size nothing is served from what is kept.
  std::string small = r.Take(10 * kKiB);
  EXPECT_GE(small.capacity(), 10 * kKiB);
  EXPECT_EQ(r.HeldBlocks(), 1u);
}

// Whatever Give does with a text, the caller's text has let go of its block
// (a caller that kept it would hold its memory twice over).
TEST(RecyclerTest, GiveKeepsOnlyWhatFitsItsBoundsAndAlwaysEmptiesTheText) {
  struct Case {
    const char* name;
    size_t capacity;
    bool closed;
    size_t kept_blocks;
  };
  const Case cases[] = {
      {"large", 100 * kKiB, false, 1},
      {"below the smallest block", 32 * kKiB, false, 0},
      {"above all that may be kept", 600 * kKiB, false, 0},
      {"after close", 100 * kKiB, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Recycler r(clock, Limits());
    if (c.closed) r.Close();
    std::string text = Text(c.capacity);
    r.Give(std::move(text));
    EXPECT_EQ(text.capacity(), std::string().capacity());
    EXPECT_EQ(r.HeldBlocks(), c.kept_blocks);
    EXPECT_EQ(clock.PendingTimers(), c.kept_blocks);
  }
}

TEST(RecyclerTest, BlocksKeptLongestArePushedOutPastTheBound) {
  ManualClock clock;
  Recycler r(clock, Limits());
  std::vector<const char*> blocks;
  for (int i = 0; i < 4; ++i) {
    std::string t = Text(200 * kKiB);
    blocks.push_back(t.data());
    r.Give(std::move(t));
    EXPECT_LE(r.HeldBytes(), Limits().max_bytes);
  }
  // Two of 200 KiB fit under 512 KiB: the last two given.
  EXPECT_EQ(r.HeldBlocks(), 2u);
  const char* first = r.Take(100 * kKiB).data();
  const char* second = r.Take(100 * kKiB).data();
  EXPECT_TRUE((first == blocks[2] && second == blocks[3]) || (first == blocks[3] && second == blocks[2]));
  EXPECT_EQ(r.HeldBytes(), 0u);
}

TEST(RecyclerTest, BlocksIdleForTheLimitAreGivenBack) {
  ManualClock clock;
  Recycler r(clock, Limits());
  r.Give(Text(100 * kKiB));
  clock.Advance(std::chrono::seconds(6));
  r.Give(Text(100 * kKiB));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // one timer for all blocks
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(r.HeldBlocks(), 1u);  // the first went at 10 s, the second waits
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(r.HeldBlocks(), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.HeldBlocks(), 0u);
  EXPECT_EQ(r.HeldBytes(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // an empty recycler waits for nothing

  // Taken and given again, a block's idle time starts anew.
  r.Give(Text(100 * kKiB));
  clock.Advance(std::chrono::seconds(9));
  r.Give(r.Take(100 * kKiB));
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(r.HeldBlocks(), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.HeldBlocks(), 0u);
}

TEST(RecyclerTest, TimerOutlivingTheRecyclerDoesNothing) {
  ManualClock clock;
  {
    Recycler r(clock, Limits());
    r.Give(Text(100 * kKiB));
  }
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RecyclerTest, CloseGivesBackAllAndKeepsNothingAfter) {
  ManualClock clock;
  Recycler r(clock, Limits());
  r.Give(Text(100 * kKiB));
  r.Close();
  EXPECT_EQ(r.HeldBlocks(), 0u);
  r.Give(Text(100 * kKiB));
  EXPECT_EQ(r.HeldBlocks(), 0u);
  EXPECT_GE(r.Take(100 * kKiB).capacity(), 100 * kKiB);
}

}  // namespace
}  // namespace vivodareze::bigbuf
