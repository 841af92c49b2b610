#include "platform/jsonscan/blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vivodareze::jsonscan {
namespace {

// The blocks framed byte by byte: a byte is escaped when an unescaped
// backslash precedes it; the bytes inside strings run from an unescaped
// quote up to the next.
std::vector<FramedBlock> FramedByHand(const std::string& text, BlockCarry* carry) {
  std::vector<FramedBlock> out(text.size() / 64);
  bool escaped = carry->escaped != 0;
  bool inside = carry->inside != 0;
  for (std::size_t i = 0; i < out.size() * 64; ++i) {
    const char c = text[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    FramedBlock& b = out[i / 64];
    if (c == '"' && !escaped) inside = !inside;
    const bool stray = c == '\\' && !inside;
    if ((c == '{' || c == '}' || c == '[' || c == ']') && !inside) b.bracket |= bit;
    if (stray) b.stray |= bit;
    if (stray || (static_cast<unsigned char>(c) < 0x20 && inside)) b.bad |= bit;
    escaped = !escaped && c == '\\';
  }
  *carry = {escaped ? std::uint64_t{1} : 0, inside ? ~std::uint64_t{0} : 0};
  return out;
}

// Every way the processor has frames random text as by hand: runs of
// backslashes and quotes across the blocks' edges, every carry coming in.
TEST(FrameBlocksTest, EveryWayFramesAsByHand) {
  std::mt19937 rng(7);
  const std::string alphabet = "\\\\\\\"\"{}[]ax \x01\x1f\x7f\xc3\xff";
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = 1 + rng() % 8;
    std::string text(n * 64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (BlockCarry carry_in : {BlockCarry{0, 0}, BlockCarry{1, 0}, BlockCarry{0, ~std::uint64_t{0}},
                                BlockCarry{1, ~std::uint64_t{0}}}) {
      BlockCarry expected_carry = carry_in;
      const std::vector<FramedBlock> expected = FramedByHand(text, &expected_carry);
      for (FrameBlocksWay way : {FrameBlocksWay::kSSE2, FrameBlocksWay::kAVX2, FrameBlocksWay::kAVX512}) {
        std::vector<FramedBlock> got(n);
        BlockCarry carry = carry_in;
        if (!FrameBlocksWith(way, text.data(), n, &carry, got.data())) continue;  // not on this processor
        SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << " carry " << carry_in.escaped << "/"
                                        << carry_in.inside << " of " << text);
        EXPECT_EQ(carry.escaped, expected_carry.escaped);
        EXPECT_EQ(carry.inside, expected_carry.inside);
        for (std::size_t i = 0; i < n; ++i) {
          SCOPED_TRACE(testing::Message() << "block " << i);
          EXPECT_EQ(got[i].bracket, expected[i].bracket);
          EXPECT_EQ(got[i].stray, expected[i].stray);
          EXPECT_EQ(got[i].bad, expected[i].bad);
        }
      }
      // The way chosen for this processor is one of them.
      std::vector<FramedBlock> best(n);
      BlockCarry carry = carry_in;
      FrameBlocks(text.data(), n, &carry, best.data());
      EXPECT_EQ(carry.escaped, expected_carry.escaped);
      EXPECT_EQ(carry.inside, expected_carry.inside);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(best[i].bad, expected[i].bad);
    }
  }
}

// The masks of the framing's vectors are those of 16-byte vectors.
TEST(FrameBlocksTest, WideMasksAreThoseOfSixteenBytes) {
  std::mt19937 rng(11);
  const std::string alphabet = "\\\"{}[]ax \x01\x1f\x20\x7b\x7d\x5b\x5d\x7f\x80\xc3\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text(64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const BlockMasks want = Masks64(text.data());
    const BlockMasks got = WideMasks64(text.data());
    SCOPED_TRACE(text);
    EXPECT_EQ(got.backslash, want.backslash);
    EXPECT_EQ(got.quote, want.quote);
    EXPECT_EQ(got.bracket, want.bracket);
    EXPECT_EQ(got.control, want.control);
  }
}

}  // namespace
}  // namespace vivodareze::jsonscan
