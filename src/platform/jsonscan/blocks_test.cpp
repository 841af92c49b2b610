#include "platform/jsonscan/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Every way the build and the processor have (the plain one always) frames
// random text as by hand: runs of backslashes and quotes across the blocks'
// edges, every carry coming in.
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
      for (FrameBlocksWay way :
           {FrameBlocksWay::kPlain, FrameBlocksWay::kSSE2, FrameBlocksWay::kAVX2, FrameBlocksWay::kAVX512}) {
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

// The masks of the framing's vectors, and those of 16-byte vectors, are
// those taken a byte at a time.
TEST(FrameBlocksTest, MasksOfEveryWidthAreThoseOfTheBytes) {
  std::mt19937 rng(11);
  const std::string alphabet = "\\\"{}[]ax \x01\x1f\x20\x7b\x7d\x5b\x5d\x7f\x80\xc3\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text(64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const BlockMasks want = Masks64Plain(text.data());
    for (const BlockMasks& got : {Masks64(text.data()), WideMasks64(text.data())}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(got.backslash, want.backslash);
      EXPECT_EQ(got.quote, want.quote);
      EXPECT_EQ(got.bracket, want.bracket);
      EXPECT_EQ(got.control, want.control);
    }
  }
}

// The plain-array scan's blocks, byte by byte: a quote opens a string or
// closes it, and the bytes outside strings are sorted by what they are.
std::vector<PlainBlock> PlainByHand(const std::string& text, PlainScan* scan) {
  std::vector<PlainBlock> out(text.size() / 64);
  bool inside = scan->in_string != 0;
  for (std::size_t i = 0; i < out.size() * 64; ++i) {
    const char c = text[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    PlainBlock& b = out[i / 64];
    if (c == '"') {
      b.quote |= bit;
      inside = !inside;
    }
    if (inside) b.strings |= bit;
    if (!inside && c != '"') {
      std::uint64_t* kind = c == '{' ? &b.open_brace : c == '}' ? &b.close_brace : c == ',' ? &b.comma
                          : c == ':' ? &b.colon : c == 'n' ? &b.n : &b.other;
      *kind |= bit;
      if (c == '{') ++scan->open_braces;
    }
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) b.spoiled |= bit;
    for (int f = 0; f < scan->first_count; ++f) {
      if (c == scan->firsts[f]) b.first |= bit;
    }
  }
  scan->in_string = inside ? ~std::uint64_t{0} : 0;
  return out;
}

// Every way of the plain-array scan sorts random text as by hand, strings
// running across the blocks' edges, starting inside a string or not.
TEST(PlainBlocksTest, SortBytesAsByHand) {
  std::mt19937 rng(5);
  const std::string alphabet = "\"\"\"{}[],:nul\\ \x01\x1f\x7f\xc3\xff" "ae";
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = 1 + rng() % 6;
    std::string text(n * 64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    PlainScan start;
    start.first_count = static_cast<int>(rng() % 5);
    for (int f = 0; f < start.first_count; ++f) start.firsts[f] = alphabet[rng() % alphabet.size()];
    start.in_string = rng() % 2 ? ~std::uint64_t{0} : 0;
    start.open_braces = 3;
    PlainScan expected_scan = start;
    const std::vector<PlainBlock> expected = PlainByHand(text, &expected_scan);
    for (auto way : {&PlainBlocks, &PlainBlocksSSE2, &PlainBlocksPlain}) {
      PlainScan scan = start;
      std::vector<PlainBlock> got(n);
      way(text.data(), n, &scan, got.data());
      SCOPED_TRACE(testing::Message() << (way == &PlainBlocks      ? "best way"
                                          : way == &PlainBlocksSSE2 ? "16 bytes"
                                                                    : "a byte at a time")
                                      << " of " << text);
      EXPECT_EQ(scan.in_string, expected_scan.in_string);
      EXPECT_EQ(scan.open_braces, expected_scan.open_braces);
      for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "block " << i);
        const PlainBlock& g = got[i];
        const PlainBlock& e = expected[i];
        EXPECT_EQ(g.quote, e.quote);
        EXPECT_EQ(g.strings, e.strings);
        EXPECT_EQ(g.open_brace, e.open_brace);
        EXPECT_EQ(g.close_brace, e.close_brace);
        EXPECT_EQ(g.comma, e.comma);
        EXPECT_EQ(g.colon, e.colon);
        EXPECT_EQ(g.n, e.n);
        EXPECT_EQ(g.other, e.other);
        EXPECT_EQ(g.spoiled, e.spoiled);
        EXPECT_EQ(g.first, e.first);
      }
    }
  }
}

// The string scan finds the first stop as a byte-by-byte search does,
// whichever of its widths (the first 16 bytes, 64 at a time, 16 at a time,
// one at a time) reaches it: a stop at every offset up to 200 bytes, or none,
// from every start within a 16-byte window, for each kind of stop.
TEST(StringScanTest, FindsTheFirstStopAsByHand) {
  const auto by_hand = [](const char* p, const char* end) {
    for (; p < end; ++p) {
      if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return p;
    }
    return end;
  };
  std::mt19937 rng(7);
  for (const char stop : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at <= 201; ++at) {
      std::string text(216, 'a');
      // Bytes around the stops' values that are not stops: space, 0x7f, 0xff.
      for (auto& c : text) c = " a\x7f\xff#]"[rng() % 6];
      if (at < 201) text[at] = stop;
      for (std::size_t from = 0; from < 16 && from <= at; ++from) {
        for (const std::size_t end : {text.size(), std::min<std::size_t>(text.size(), at + 1), at}) {
          if (end < from) continue;
          const char* p = text.data() + from;
          const char* e = text.data() + end;
          ASSERT_EQ(NextInString(p, e) - text.data(), by_hand(p, e) - text.data())
              << "stop " << static_cast<int>(stop) << " at " << at << ", from " << from << " to " << end;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vivodareze::jsonscan
