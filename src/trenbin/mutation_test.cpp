// Valid encodings, truncated, with flipped bytes and with lying lengths, are
// refused or read without a crash and without a read outside their bytes
// (the sanitizers watch). Deterministic: a fixed seed.
#include <gtest/gtest.h>

#include <random>

#include "trenbin/builder.h"
#include "trenbin/fuzz_exercise.h"

namespace vivodareze::trenbin {
namespace {

std::vector<std::vector<std::uint8_t>> Seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto keep = [&](Builder& b) {
    auto bytes = b.Bytes();
    ASSERT_TRUE(bytes);
    seeds.emplace_back(bytes->begin(), bytes->end());
  };
  for (int variant = 0; variant < 4; ++variant) {
    Builder b(BuilderOptions{.BuildUnindexedArrays = variant == 1, .BuildUnindexedObjects = variant >= 2});
    EXPECT_TRUE(b.OpenObject());
    EXPECT_TRUE(b.AddValue(NewStringValue("_key")));
    EXPECT_TRUE(b.AddValue(NewStringValue("doc-" + std::to_string(variant))));
    EXPECT_TRUE(b.AddValue(NewStringValue("n")));
    EXPECT_TRUE(b.AddValue(NewIntValue(-123456789)));
    EXPECT_TRUE(b.AddValue(NewStringValue("u")));
    EXPECT_TRUE(b.AddValue(NewUIntValue(1ull << 60)));
    EXPECT_TRUE(b.AddValue(NewStringValue("d")));
    EXPECT_TRUE(b.AddValue(NewDoubleValue(3.25)));
    EXPECT_TRUE(b.AddValue(NewStringValue("list")));
    EXPECT_TRUE(b.OpenArray());
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(b.AddValue(NewIntValue(i * 37)));
    EXPECT_TRUE(b.AddValue(NewStringValue(std::string(variant * 60, 'x'))));
    EXPECT_TRUE(b.OpenObject());
    EXPECT_TRUE(b.AddValue(NewStringValue("deep")));
    EXPECT_TRUE(b.AddValue(NewBoolValue(true)));
    EXPECT_TRUE(b.Close());
    EXPECT_TRUE(b.Close());
    EXPECT_TRUE(b.AddValue(NewStringValue("text \xc3\xa9")));
    EXPECT_TRUE(b.AddValue(NewStringValue(std::string(130, 't'))));
    EXPECT_TRUE(b.AddValue(NewStringValue("bin")));
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(b.AddValue(NewBinaryValue(bytes)));
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(b.AddValue(NewStringValue("k" + std::to_string(i))));
      EXPECT_TRUE(b.AddValue(NullValue()));
    }
    EXPECT_TRUE(b.Close());
    keep(b);
  }
  {
    // Wide layouts: a 2-byte width array with a table and an unindexed one.
    Builder b;
    EXPECT_TRUE(b.OpenArray());
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(b.AddValue(NewStringValue(std::string(i % 7 + 3, 'w'))));
    EXPECT_TRUE(b.OpenArray());
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(b.AddValue(NewIntValue(1)));
    EXPECT_TRUE(b.Close());
    EXPECT_TRUE(b.Close());
    keep(b);
  }
  // Hand-made values with integer keys and 8-byte widths.
  const std::vector<std::uint8_t> int_keys = {0x14, 0x0a, 0x28, 0x01, 0x41, 0x6b, 0x31, 0x41, 0x6c, 0x02};
  seeds.push_back(int_keys);
  std::vector<std::uint8_t> wide = {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x32, 9, 0, 0, 0, 0, 0, 0, 0,
                                    10,   0, 0, 0, 0, 0, 0, 0, 2,  0,    0,    0, 0, 0, 0, 0};
  wide[1] = static_cast<std::uint8_t>(wide.size());
  seeds.push_back(wide);
  return seeds;
}

TEST(MutationTest, DamagedEncodingsNeverCrash) {
  const auto seeds = Seeds();
  ASSERT_GE(seeds.size(), 6u);
  // The seeds themselves are valid and dump.
  for (const auto& seed : seeds) {
    auto json = Slice(seed.data(), seed.size()).JSONString();
    ASSERT_TRUE(json) << json.error().Text();
  }
  std::mt19937_64 rng(20261214);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const int kMutations = 3000;
  for (int m = 0; m < kMutations; ++m) {
    std::vector<std::uint8_t> bytes = seeds[pick(seeds.size())];
    const int rounds = 1 + static_cast<int>(pick(3));
    for (int r = 0; r < rounds && !bytes.empty(); ++r) {
      switch (pick(5)) {
        case 0:  // truncation
          bytes.resize(pick(bytes.size() + 1));
          break;
        case 1:  // flipped byte
          bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
          break;
        case 2: {  // a lying length: large or small numbers after a position
          const std::size_t at = pick(bytes.size());
          const std::size_t n = std::min<std::size_t>(1 + pick(8), bytes.size() - at);
          const bool big = pick(2) == 0;
          for (std::size_t i = 0; i < n; ++i) {
            bytes[at + i] = big ? static_cast<std::uint8_t>(0x80 | pick(128)) : static_cast<std::uint8_t>(pick(4));
          }
          break;
        }
        case 3:  // a random head byte at the start of a member
          bytes[pick(bytes.size())] = static_cast<std::uint8_t>(pick(256));
          break;
        case 4:  // a byte removed
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())));
          break;
      }
    }
    fuzzing::ExerciseReaders(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace vivodareze::trenbin
