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
std::vector<FramedBlock> FramedByHand(const std::string& text, std::uint64_t* carry) {
  std::vector<FramedBlock> out(text.size() / 64);
  bool escaped = *carry != 0;
  bool inside = false;
  for (std::size_t i = 0; i < out.size() * 64; ++i) {
    const char c = text[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    FramedBlock& b = out[i / 64];
    if (i % 64 == 0) inside = false;  // relative to a block that starts outside a string
    if (c == '"' && !escaped) inside = !inside;
    if (inside) b.inside |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']') b.bracket |= bit;
    if (c == '\\') b.backslash |= bit;
    if (static_cast<unsigned char>(c) < 0x20) b.control |= bit;
    escaped = !escaped && c == '\\';
  }
  *carry = escaped ? 1 : 0;
  return out;
}

// Every way the processor has frames random text as by hand: runs of
// backslashes and quotes across the blocks' edges, either carry coming in.
TEST(FrameBlocksTest, EveryWayFramesAsByHand) {
  std::mt19937 rng(7);
  const std::string alphabet = "\\\\\\\"\"{}[]ax \x01\x1f\x7f\xc3\xff";
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = 1 + rng() % 8;
    std::string text(n * 64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (std::uint64_t carry_in : {0, 1}) {
      std::uint64_t expected_carry = carry_in;
      const std::vector<FramedBlock> expected = FramedByHand(text, &expected_carry);
      for (FrameBlocksWay way : {FrameBlocksWay::kSSE2, FrameBlocksWay::kAVX2}) {
        std::vector<FramedBlock> got(n);
        std::uint64_t carry = carry_in;
        if (!FrameBlocksWith(way, text.data(), n, &carry, got.data())) continue;  // not on this processor
        ASSERT_EQ(carry, expected_carry) << static_cast<int>(way) << " " << text;
        for (std::size_t i = 0; i < n; ++i) {
          SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << " block " << i << " of " << text);
          EXPECT_EQ(got[i].inside, expected[i].inside);
          EXPECT_EQ(got[i].bracket, expected[i].bracket);
          EXPECT_EQ(got[i].backslash, expected[i].backslash);
          EXPECT_EQ(got[i].control, expected[i].control);
        }
      }
      // The way chosen for this processor is one of them.
      std::vector<FramedBlock> best(n);
      std::uint64_t carry = carry_in;
      FrameBlocks(text.data(), n, &carry, best.data());
      EXPECT_EQ(carry, expected_carry);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(best[i].inside, expected[i].inside);
    }
  }
}

}  // namespace
}  // namespace vivodareze::jsonscan
