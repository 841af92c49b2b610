// JSON text of encoded values: numbers, string escaping, options and the
// values without a JSON form.
#include "trenbin/dumper.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trenbin/builder.h"
#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;
using testing::S;

// Returns the encoded bytes of a string value as a copy, because the builder that made them is
// destroyed when this returns. The check is EXPECT_TRUE since gtest's ASSERT macros only compile
// in functions returning void.
std::string Str(std::string_view text) {
  Builder b;
  EXPECT_TRUE(b.AddValue(NewStringValue(text)));
  auto s = b.Slice();
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

TEST(DumperTest, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of the notation borders: 100000 has decimal exponent 5 and stays
  // plain, 1000000 has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5 and
  // becomes 1e-05. Negative zero keeps its sign, and NaN and the infinities come out as bare words
  // without quotes.
  const Case cases[] = {
      {1000000.0, "1e+06"},   {100000.0, "100000"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},    {-0.0, "-0"},          {0.0, "0"},         {1e20, "1e+20"},
      {1234567.0, "1.234567e+06"}, {300.5, "300.5"}, {0.1, "0.1"},      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    Builder b;
    ASSERT_TRUE(b.AddValue(NewDoubleValue(c.value)));
    auto json = b.Slice()->JSONString();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.text) << c.value;
  }
}

// The plain form comes from the digits of one conversion; it must match
// what a second, fixed-notation conversion of the same double gives.
TEST(DumperTest, IntegersOfEveryWidth) {
  // Every byte width, signed and unsigned, at its borders and at random,
  // against the standard library's digits.
  std::vector<std::int64_t> ints = {0, 9, -6, -7, 10, 99, 100, -99, -100, 127, -128, 128, -129,
                                    std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  std::vector<std::uint64_t> uints = {10, 99, 100, 255, 256, 999, 1000, std::numeric_limits<std::uint64_t>::max()};
  // The fixed seed gives the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int bits = 1; bits <= 64; ++bits) {
    for (int k = 0; k < 20; ++k) {
      // Keeps the low `bits` bits, so 3 bits give 0 to 7. Width 64 takes the number unmasked,
      // because shifting a 64-bit one by 64 is undefined.
      const std::uint64_t u = bits == 64 ? rng() : rng() & ((std::uint64_t{1} << bits) - 1);
      uints.push_back(u);
      ints.push_back(static_cast<std::int64_t>(u));
      // Halving first keeps the value within int64 range, so the negation cannot overflow: the
      // largest u gives -(2^63 - 1).
      ints.push_back(-static_cast<std::int64_t>(u >> 1));
    }
  }
  for (std::int64_t v : ints) {
    Builder b;
    ASSERT_TRUE(b.AddInt(v));
    EXPECT_EQ(*b.Slice()->JSONString(), std::to_string(v));
  }
  for (std::uint64_t v : uints) {
    Builder b;
    ASSERT_TRUE(b.AddUInt(v));
    EXPECT_EQ(*b.Slice()->JSONString(), std::to_string(v));
  }
}

TEST(DumperTest, DoublesMatchTheFixedNotationOfTheirShortestDigits) {
  // The expected text is derived independently: the shortest scientific form supplies the
  // exponent, which then picks the notation. For 300.5 that is 3.005e+02, exponent 2, so the fixed
  // form is returned. `text` owns its characters, so buf can be reused for the second conversion.
  auto reference = [](double d) {
    char buf[400];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string text(buf, sci.ptr - buf);
    const int exp = std::stoi(text.substr(text.find('e') + 1));
    if (exp < -4 || exp >= 6) return text;
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr - buf);
  };
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 999999.9999999, 999999.5, 0.00009999999999999999,
                                0.0001000000000000001, 123456.789, 100000.0, 10.0, 9.5, 1e-4, 5e-5};
  for (int i = 0; i < 20000; ++i) {
    // Mostly doubles with decimal exponents around the two notations' border.
    const double mantissa = std::ldexp(static_cast<double>(rng() >> 11), -53);
    // Gives -7 to 8. The cast comes before the subtraction, which would otherwise wrap around in
    // unsigned arithmetic.
    const int exp10 = static_cast<int>(rng() % 16) - 7;
    values.push_back((i % 2 ? -1 : 1) * mantissa * std::pow(10.0, exp10));
    // Raw bit patterns reach the whole range of doubles, including subnormals, but also NaN and
    // the infinities, which the loop below skips.
    values.push_back(std::bit_cast<double>(rng()));
    values.push_back(static_cast<double>(static_cast<int>(rng() % 2000000) - 1000000) / 8);
    // Sixteenths up to and past a million, which take a path of their own.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 34000000) - 17000000) / 16);
  }
  for (double d : values) {
    // The reference cannot handle these: "inf" has no 'e', so npos + 1 wraps to 0 and std::stoi
    // gets the whole word and throws.
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(FormatDouble(d), reference(d)) << std::hexfloat << d;
  }
}

TEST(DumperTest, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
    DumperOptions options;
  };
  // An escaped code point above U+FFFF needs a surrogate pair: F0 9F 98 80 is U+1F600, less
  // 0x10000 is 0xF600, whose upper and lower ten bits give D83D and DE00. The byte 7F is expected
  // unescaped, and it sits in an ordinary literal because raw literals do not interpret \x.
  const Case cases[] = {
      {"a/b", R"("a/b")", {}},
      {"a/b", R"("a\/b")", {.EscapeForwardSlashes = true}},
      {"\t\x01\x7f\x1f\"\\\b\f\n\r", R"("\t\u0001)" "\x7f" R"(\u001F\"\\\b\f\n\r")", {}},
      {"\xc3\xa9", "\"\xc3\xa9\"", {}},
      {"\xc3\xa9", R"("\u00E9")", {.EscapeUnicode = true}},
      {"\xe2\x82\xac", R"("\u20AC")", {.EscapeUnicode = true}},
      {"\xf0\x9f\x98\x80", R"("\uD83D\uDE00")", {.EscapeUnicode = true}},
      {"a\x80z", R"("az")", {}},  // a lone continuation byte is dropped
      {"x\xf8y", R"("xy")", {}},
  };
  for (const auto& c : cases) {
    const std::string bytes = Str(c.text);
    auto json = S(bytes).JSONString(c.options);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(*json, c.json) << c.text;
  }
  // A lead byte whose continuation is cut off by the end of the string fails the whole dump,
  // unlike the stray bytes above, which are just dropped.
  const std::string cut = Str("ab\xc3");
  auto bad = S(cut).JSONString();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalidUtf8Sequence(bad.error()));
}

TEST(DumperTest, ValuesWithoutJSONForm) {
  const std::string binary = Hex("c0 01 aa");
  const std::string date = Hex("1c 00 00 00 00 00 00 00 00");
  auto as_null = S(binary).JSONString();
  ASSERT_TRUE(as_null);
  EXPECT_EQ(*as_null, "null");
  auto named = S(binary).JSONString({.UnsupportedTypeBehavior = ConvertUnsupportedType});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, R"x("(non-representable type Binary)")x");
  EXPECT_EQ(*S(date).JSONString({.UnsupportedTypeBehavior = ConvertUnsupportedType}),
            R"x("(non-representable type UTCDate)")x");
  // 2 is FailOnUnsupportedType and 7 is no enumerator at all; both must fail rather than fall back
  // to null.
  for (std::int64_t behaviour : {std::int64_t{2}, std::int64_t{7}}) {
    auto failed = S(binary).JSONString({.UnsupportedTypeBehavior = behaviour});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsNoJSONEquivalent(failed.error()));
  }
  EXPECT_EQ(*Slice().JSONString(), "null");
  const std::string min_key_array = Hex("02 03 1e");
  EXPECT_EQ(*S(min_key_array).JSONString(), "[null]");
  // As the last member of a compact object too, where nothing needs its size.
  const std::string last_member = Hex("14 09 41 62 31 41 61 df 02");
  EXPECT_EQ(*S(last_member).JSONString(), R"({"b":1,"a":null})");
}

TEST(DumperTest, ObjectOrderFollowsIndexOrStorage) {
  // Both values store "b" before "a". The sorted one ends in the offsets 06 and 03, which point at
  // the "a" and "b" entries in that order, so "a" is written first. The compact one has no such
  // table and ends in its member count, so storage order remains.
  const std::string sorted = Hex("0b 0b 02 41 62 31 41 61 32 06 03");
  const std::string compact = Hex("14 09 41 62 31 41 61 32 02");
  EXPECT_EQ(*S(sorted).JSONString(), R"({"a":2,"b":1})");
  EXPECT_EQ(*S(compact).JSONString(), R"({"b":1,"a":2})");
}

TEST(DumperTest, NestingBeyondTheLimitIsRefused) {
  auto nested = [](int depth) {
    std::string bytes;
    // [[[...[1]...]]] as compact arrays, built inside out.
    std::string inner = Hex("31");
    for (int i = 0; i < depth; ++i) {
      const std::size_t body = inner.size() + 1;  // + count byte
      std::size_t total = body + 2;
      // The length counts its own bytes, and above 127 it needs a second one. An inner value of
      // 125 bytes gives 128, which becomes 129 and is written as 81 01. Two bytes are enough for
      // the depths used here.
      if (total > 127) ++total;
      std::string head = Hex("13");
      std::uint64_t v = total;
      // Writes the length seven bits at a time, lowest first, with the top bit set while more
      // bytes follow.
      do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        head.push_back(static_cast<char>(b));
      } while (v);
      inner = head + inner + Hex("01");
    }
    return inner;
  };
  const std::string ok = nested(kMaxNestingDepth);
  auto json = S(ok).JSONString();
  ASSERT_TRUE(json) << json.error().Text();
  // One bracket pair per level plus the single digit: 2 * 512 + 1 = 1025 characters.
  EXPECT_EQ(json->size(), 2u * kMaxNestingDepth + 1);
  const std::string deep = nested(kMaxNestingDepth + 1);
  // The size can still be read, so the refusal below is due to the depth and not to malformed
  // bytes.
  ASSERT_TRUE(S(deep).ByteSize());
  auto refused = S(deep).JSONString();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNestingTooDeep(refused.error()));
  EXPECT_EQ(refused.error().Text(), "nesting deeper than 512 levels");
}

TEST(DumperTest, WriterErrorsEndTheDump) {
  class Broken : public Writer {
   public:
    IOResult Write(std::span<const std::uint8_t>) override { return {0, err}; }
    Error err = New("pipe closed");
  } w;
  // Using the dumper directly with a writer that is no StringWriter sends the text through its
  // chunk. "[1,2,3]" is far below the 4096 bytes at which MaybeFlush writes, so the error has to
  // surface from the final hand-over, still inside Append.
  Dumper d(w);
  const std::string arr = Hex("02 05 31 32 33");
  auto r = d.Append(S(arr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), w.err);
}

}  // namespace
}  // namespace vivodareze::trenbin
