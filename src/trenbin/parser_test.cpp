// JSON text into the format: the conversions of numbers, round trips back
// to JSON, malformed text with its error position, and a mutation run.
#include "trenbin/parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <limits>
#include <random>

#include "trenbin/builder.h"
#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;

// Hex on both sides makes a failed comparison print the bytes that differ.
std::string HexOf(const OwnedSlice& s) { return s.slice().String(); }

// Pins the encoding to bytes written out by hand, which a test that compares with a Builder's own
// output could not do.
TEST(ParserTest, BuildsTheExpectedBytes) {
  struct Case {
    const char* json;
    std::string want;
    ParserOptions options;
  };
  // How to read them: in 02 05 31 32 33 the second byte is the total size and each member is 0x30
  // plus its digit. For {"b":1,"a":2} the members lie in written order at offsets 3 and 6, and the
  // closing 06 03 lists those offsets by sorted key, a before b.
  const Case cases[] = {
      // {"a":[1,-1,-10,2.5,true,null,"x"]}: one member, closed compact.
      {R"({"a":[1,-1,-10,2.5,true,null,"x"]})",
       Hex("14 20 41 61 06 1b 07 31 3f 20 f6 1b 00 00 00 00 00 00 04 40 1a 18 41 78 03 04 05 07 10 11 12 01")},
      {"[1,2,3]", Hex("02 05 31 32 33")},
      {"[1,2,3]", Hex("13 06 31 32 33 03"), {.BuildUnindexedArrays = true}},
      {R"({"b":1,"a":2})", Hex("0b 0b 02 41 62 31 41 61 32 06 03")},
      {R"({"b":1,"a":[2]})", Hex("14 0b 41 62 31 41 61 02 03 32 02"), {.BuildUnindexedObjects = true}},
      {"-3", Hex("3d")},
      {"-7", Hex("20 f9")},
      {"5", Hex("35")},
      {"18446744073709551615", Hex("2f ff ff ff ff ff ff ff ff")},
      {"18446744073709551616", Hex("1b 00 00 00 00 00 00 f0 43")},
      {"1.0", Hex("1b 00 00 00 00 00 00 f0 3f")},
      {"1e3", Hex("1b 00 00 00 00 00 40 8f 40")},
      {"  \"\\u00e9\"  ", Hex("42 c3 a9")},
  };
  for (const auto& c : cases) {
    auto s = ParseJSONFromUTF8(c.json, c.options);
    ASSERT_TRUE(s) << c.json << ": " << s.error().Text();
    EXPECT_EQ(HexOf(*s), Slice::FromString(c.want).String()) << c.json;
  }
}

// Each number and string the parser reads takes the form the builder gives
// the value it stands for: an unsigned integer when it fits, else a signed
// one, else a double; a string's decoded text.
TEST(ParserTest, ShortDecimalsReadAsTheFullConversionReadsThem) {
  // Decimals of up to 15 digits take a shorter way than longer ones; both
  // must give the correctly rounded double.
  std::mt19937_64 rng(11);
  // The generator has a fixed seed, so a failure comes back on the next run. The whole part has up
  // to 6 digits and the fraction 1 to 16, which puts totals on both sides of the 15-digit limit.
  for (int k = 0; k < 20000; ++k) {
    const int digits = 1 + static_cast<int>(rng() % 16);
    std::string whole = std::to_string(rng() % 1000000);
    std::string text = (rng() % 2 ? "-" : "") + whole + ".";
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto parsed = ParseJSONFromUTF8("[" + text + "]");
    ASSERT_TRUE(parsed) << text;
    auto got = parsed->slice().At(0)->GetDouble();
    ASSERT_TRUE(got) << text;
    // Compared as bit patterns, since == would take -0.0 and 0.0 for the same.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << text;
  }
}

// Wants the bytes a Builder makes from a Value of the expected type, so it checks which type the
// parser picks and not how that type is encoded.
TEST(ParserTest, NumbersAndStringsTakeTheirBuilderForm) {
  struct Case {
    const char* json;
    Value value;
  };
  // Many values sit at borders: 18 nines are the longest integer the short way takes,
  // 1000000000000000000 has one digit more, 18446744073709551616 is one past the unsigned range,
  // and 123456789.012345 has exactly 15 digits.
  const Case cases[] = {
      {"0", NewUIntValue(0)},
      {"-0", NewIntValue(0)},
      {"7", NewUIntValue(7)},
      {"-6", NewIntValue(-6)},
      {"-7", NewIntValue(-7)},
      {"255", NewUIntValue(255)},
      {"-129", NewIntValue(-129)},
      {"999999999999999999", NewUIntValue(999999999999999999ULL)},
      {"-999999999999999999", NewIntValue(-999999999999999999LL)},
      {"1000000000000000000", NewUIntValue(1000000000000000000ULL)},
      {"18446744073709551615", NewUIntValue(18446744073709551615ULL)},
      {"-9223372036854775808", NewIntValue(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", NewDoubleValue(18446744073709551616.0)},
      {"1.5", NewDoubleValue(1.5)},
      {"1e2", NewDoubleValue(100.0)},
      {"-0.0", NewDoubleValue(-0.0)},
      {"0.1", NewDoubleValue(0.1)},
      {"-2.675", NewDoubleValue(-2.675)},
      {"123456789.012345", NewDoubleValue(123456789.012345)},
      {"1234567890.1234567", NewDoubleValue(1234567890.1234567)},
      {"0.30000000000000004", NewDoubleValue(0.30000000000000004)},
      {"\"plain\"", NewStringValue("plain")},
      {"\"caf\xc3\xa9\"", NewStringValue("caf\xc3\xa9")},
      {"\"a\\nb\"", NewStringValue("a\nb")},
      {"\"bad\xff\"", NewStringValue("bad\xef\xbf\xbd")},
  };
  for (const Case& c : cases) {
    // Alone, and as an array member followed by each byte that may end it.
    for (const char* wrap : {"%", "[%]", "[% ,1]", "[%\n]", "{\"k\":%}"}) {
      // The percent sign marks the place of the JSON; the calls below then build the same wrapper
      // by hand, going by its first character.
      std::string json = wrap;
      json.replace(json.find('%'), 1, c.json);
      auto parsed = ParseJSONFromUTF8(json);
      ASSERT_TRUE(parsed) << json << ": " << parsed.error().Text();
      Builder b;
      const std::string_view w = wrap;
      if (w[0] == '[') { ASSERT_TRUE(b.OpenArray()); }
      if (w[0] == '{') { ASSERT_TRUE(b.OpenObject() && b.AddKey("k")); }
      ASSERT_TRUE(b.AddValue(c.value));
      if (w.find(",1") != std::string_view::npos) { ASSERT_TRUE(b.AddValue(NewUIntValue(1))); }
      if (w[0] != '%') { ASSERT_TRUE(b.Close()); }
      EXPECT_EQ(HexOf(*parsed), b.Slice()->String()) << json;
    }
  }
}

// No token reaches the builder for such text, and the result is an empty OwnedSlice and not an
// error.
TEST(ParserTest, EmptyInputIsNoValue) {
  for (const char* json : {"", "  \n\t "}) {
    auto s = ParseJSONFromUTF8(json);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->slice().IsNone());
  }
}

// Checks reading and dumping together, so the text may change where the value does not: sorted
// keys, respelled numbers, escapes written out as UTF-8.
TEST(ParserTest, RoundTripsThroughTheFormat) {
  struct Case {
    std::string json;
    std::string dumped;  // empty: the same text
  };
  // The deepest nesting that is accepted; one bracket more is among the malformed cases.
  const std::string deep_ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", ""},
      {R"({"z":1,"a":2})", R"({"a":2,"z":1})"},  // keys come out sorted
      {R"(["\u00e9\u20ac\ud83d\ude00","\n\t\"\\\/"])", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"\\n\\t\\\"\\\\/\"]"},
      {R"(["\ud800","\udc00x"])", "[\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\"]"},  // lone surrogates
      {"[18446744073709551615,-9223372036854775808,9223372036854775807,-9223372036854775809]",
       "[18446744073709551615,-9223372036854775808,9223372036854775807,-9.223372036854776e+18]"},
      {"[0,-0,-6,-7,9,10,255,256,65536]", "[0,0,-6,-7,9,10,255,256,65536]"},
      {"[0.1,-2.5,1e21,1E-7,123456.0,1234567,3.0e2,-0.0,5e-324,1e-400]",
       "[0.1,-2.5,1e+21,1e-07,123456,1234567,300,-0,5e-324,0]"},
      {R"({"":{"":[]}})", ""},
      {R"([{},[],"",{"k":{}}])", ""},
      {"\"" + std::string(200, 'x') + "\"", ""},
      {"[\"a\x80\xff b\"]", "[\"a\xef\xbf\xbd\xef\xbf\xbd b\"]"},  // not UTF-8: replaced
      {deep_ok, ""},
  };
  for (const auto& c : cases) {
    auto s = ParseJSONFromUTF8(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().Text();
    auto text = s->slice().JSONString();
    ASSERT_TRUE(text) << c.json;
    EXPECT_EQ(*text, c.dumped.empty() ? c.json : c.dumped);
  }
}

TEST(ParserTest, MalformedTextGivesItsPosition) {
  struct Case {
    std::string json;
    std::int64_t offset;
  };
  const Case cases[] = {
      {R"({"a" 1})", 5},
      {"[1,]", 3},
      {R"({"a":tru})", 8},
      {"\"abc", 4},
      {"[1 2]", 3},
      {"{,}", 1},
      {"[\"a\x01\"]", 3},
      {R"(["\q"])", 3},
      {"-", 1},
      {"01", 1},
      {"[1.]", 3},
      {"[1e]", 3},
      {R"(["\u12g4"])", 4},
      {"]", 0},
      {"[}", 1},
      {R"({"a":1]})", 6},
      {R"({1:2})", 1},
      {std::string(kMaxNestingDepth + 1, '['), kMaxNestingDepth},
  };
  for (const auto& c : cases) {
    auto s = ParseJSONFromUTF8(c.json);
    ASSERT_FALSE(s) << c.json;
    const auto* pe = As<ParseError>(s.error());
    // The pointer is null for an error of another type, so this check has to stand before Offset
    // is read.
    ASSERT_NE(pe, nullptr) << c.json << ": " << s.error().Text();
    EXPECT_EQ(pe->Offset(), c.offset) << c.json << ": " << s.error().Text();
    EXPECT_NE(s.error().Text().find("at byte " + std::to_string(c.offset)), std::string::npos) << s.error().Text();
  }
}

// Two failures outside the grammar: an array left open passes the token loop and is refused by the
// builder, and a number too large for a double gives a ParseError without a byte position in its
// text.
TEST(ParserTest, UnclosedAndOutOfRange) {
  auto open = ParseJSONFromUTF8("[1,2");
  ASSERT_FALSE(open);
  EXPECT_TRUE(IsBuilderNotClosed(open.error()));
  auto huge = ParseJSONFromUTF8("1e999");
  ASSERT_FALSE(huge);
  ASSERT_NE(As<ParseError>(huge.error()), nullptr);
  EXPECT_EQ(huge.error().Text(), "cannot convert number 1e999: value out of range");
}

TEST(ParserTest, ReadsFromAStream) {
  BytesReader r(std::string_view(R"({"k": [1, "two"]})"));
  auto s = ParseJSON(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->slice().JSONString(), R"({"k":[1,"two"]})");
  // Fails with no bytes and an error that is not ErrEOF; the parser keeps its text and gives it
  // offset 0, since no JSON was looked at.
  class Failing : public Reader {
   public:
    IOResult Read(std::span<std::uint8_t>) override { return {0, New("socket reset")}; }
  } failing;
  auto f = ParseJSON(failing);
  ASSERT_FALSE(f);
  ASSERT_NE(As<ParseError>(f.error()), nullptr);
  EXPECT_EQ(f.error().Text(), "socket reset");
  EXPECT_EQ(As<ParseError>(f.error())->Offset(), 0);
}

// Damaged JSON is refused or parsed; whatever parses dumps to text that
// parses to the same value again.
TEST(ParserTest, DamagedTextNeverCrashes) {
  // Valid texts that between them hold the token kinds and the odd spots: escapes, a surrogate
  // pair, deep nesting, empty containers and the largest unsigned integer.
  const std::vector<std::string> seeds = {
      R"({"_key":"a1","_rev":"_x","n":-12345,"d":[1.5,2e10,-0.25],"s":"\u00e9\ud83d\ude00\n","o":{"p":null,"q":[true,false]}})",
      R"([1,[2,[3,[4,[5]]]],{"a":{"b":{"c":{}}}},"x\\y\"z",18446744073709551615])",
      R"({"list":[{"k":1},{"k":2},{"k":3}],"empty":[],"obj":{}})",
  };
  // Structural characters, pieces of numbers and literals, a control byte and two bytes that are
  // not UTF-8 alone, so a single edit often changes the structure and not just a letter.
  const std::string noise = "{}[]\",:\\u0123456789eE.-+tfnrl \x01\x80\xff";
  std::mt19937_64 rng(42);
  for (int m = 0; m < 3000; ++m) {
    std::string text = seeds[rng() % seeds.size()];
    // One to three edits. The emptiness test is needed because a cut can leave nothing, and the
    // remainder by size 0 below would be undefined.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !text.empty(); ++k) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.resize(at); break;
        case 1: text[at] = noise[rng() % noise.size()]; break;
        case 2: text.insert(at, 1, noise[rng() % noise.size()]); break;
      }
    }
    auto s = ParseJSONFromUTF8(text);
    // A refusal is a fine outcome; the checks that follow hold for text that parsed.
    if (!s) continue;
    auto dumped = s->slice().JSONString();
    ASSERT_TRUE(dumped) << text;
    auto again = ParseJSONFromUTF8(*dumped);
    ASSERT_TRUE(again) << *dumped;
    // -0 as a double dumps as -0, which reads back as the integer 0: the
    // text is stable from the second round on.
    const std::string second = *again->slice().JSONString();
    auto third = ParseJSONFromUTF8(second);
    ASSERT_TRUE(third) << second;
    EXPECT_EQ(*third->slice().JSONString(), second) << text;
  }
}

}  // namespace
}  // namespace vivodareze::trenbin
