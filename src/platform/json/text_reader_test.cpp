/*
 * Checks the reader against the parser: a text goes through Parse, and the resulting tree is
 * walked in step with a TextReader over the same text. Hand-written texts and random mutations of
 * seeds both go through ExpectReadsAsParsed. Two further tests cover what that walk does not
 * touch, the growth of PlainStrings' output vector and FindMember's choice among duplicate keys.
 */
#include "platform/json/text_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vivodareze::json {
namespace {

// Walks the value at r beside the parser's tree of it: the same kinds, the
// same exact texts, the same decoded strings and keys.
void ExpectSameValue(TextReader& r, const Value& v) {
  ASSERT_EQ(r.Peek(), v.kind()) << v.raw();
  switch (v.kind()) {
    case Kind::kArray: {
      // A copy of the reader has its own position, so Skip can be tried on the whole value while r
      // still stands before it for the walk.
      TextReader whole = r;
      EXPECT_EQ(whole.Skip(), v.raw());
      r.Enter();
      for (const Value& item : v.items()) {
        ASSERT_TRUE(r.NextItem());
        ExpectSameValue(r, item);
      }
      // This call also consumes the closing bracket, which the enclosing level needs before it
      // asks for its next item.
      EXPECT_FALSE(r.NextItem());
      return;
    }
    case Kind::kObject: {
      TextReader whole = r;
      EXPECT_EQ(whole.Skip(), v.raw());
      r.Enter();
      std::string_view key;
      for (const Member& m : v.members()) {
        ASSERT_TRUE(r.NextMember(key));
        EXPECT_EQ(Decoded(key), m.key);
        ExpectSameValue(r, m.value);
      }
      EXPECT_FALSE(r.NextMember(key));
      return;
    }
    case Kind::kString: {
      TextReader whole = r;
      EXPECT_EQ(whole.Skip(), v.raw());
      const std::string_view raw = r.RawString();
      EXPECT_EQ(Decoded(raw), v.string()) << raw;
      // The raw text equals the decoded string exactly when nothing had to be changed, which is
      // what DecodesToItself must report.
      EXPECT_EQ(DecodesToItself(raw), raw == v.string()) << raw;
      return;
    }
    default:
      EXPECT_EQ(r.Skip(), v.raw());
      return;
  }
}

void ExpectReadsAsParsed(const std::string& text) {
  SCOPED_TRACE(::testing::Message() << "text: " << text);
  const auto parsed = Parse(text);
  // Parsing has to succeed here; callers with doubtful text must filter it first.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  TextReader r(text);
  ExpectSameValue(r, *parsed);
  EXPECT_TRUE(r.AtEnd());
}

TEST(TextReaderTest, ReadsWhatTheParserReads) {
  const std::vector<std::string> texts = {
      R"( {"a" : [1, -2.5e3, true, false, null, "x"], "b":{}, "c":[], "d":{"e":[[]]}} )",
      R"(["quote \" inside", "backslash \\", "\\\"", "brackets ]}[{ in a string", "\\\\"])",
      R"({"k\u00e9y":"caf\u00e9","\ud83d\ude00":"\ud83d\ude00","lone":"\ud83d x \ude00","pair after high":"\ud83d\u0041"})",
      "\"\xff\xfe not UTF-8 \xc3\"",
      "\"\xE2\x80\xA8 caf\xc3\xa9\"",
      R"(  "  \b\f\n\r\t\/ "  )",
      "0",
      "[ ]",
      "{ }",
  };
  for (const auto& text : texts) ExpectReadsAsParsed(text);
}

// Texts mutated at random around seeds that reach every part of the
// grammar: every text the parser accepts reads the same with the reader.
TEST(TextReaderTest, AgreesWithTheParserOnMutatedText) {
  const std::vector<std::string> seeds = {
      R"({"_key":"d1","n":-1.5e3,"text":"aaaaaaaaaaaaaaaa","t":true,"f":false,"z":null})",
      R"([ {"a" : [1, 2.0, {"b": "x\"y\\z\u00e9\ud83d\ude00"}]} , [] , {} , "<&>" ])",
      "\"\xE2\x80\xA8 caf\xc3\xa9 \xff \\n\\t\\/\"",
      R"({"a\\":"\\\\\"","b":[[[["]"]]]],"c":"}"})",
  };
  const std::string special = "{}[]\":,\\/ \t\n-.e0123456789ntfu\x80\xc3\xa9";
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(20261217);
  // The distribution includes both ends, so n must be at least 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int read = 0;
  // Runs at least 20000 rounds, and longer if needed until 500 texts were accepted, so the test
  // cannot pass by comparing next to nothing.
  for (int round = 0; round < 20000 || read < 500; ++round) {
    std::string text = seeds[pick(seeds.size())];
    // Zero to two edits, so that many texts stay valid.
    const int edits = static_cast<int>(pick(3));
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      const char c = special[pick(special.size())];
      switch (pick(3)) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        // Copies up to seven characters from elsewhere in the text, which can duplicate brackets,
        // quotes or parts of escapes.
        default: text.insert(at, text.substr(pick(text.size()), pick(8))); break;
      }
    }
    // Rejected texts are dropped because the reader promises no particular answers for them.
    if (!Parse(text)) continue;
    ++read;
    ExpectReadsAsParsed(text);
    // A failed ASSERT leaves only the helper it is in, so the loop has to stop itself at the first
    // bad text.
    if (::testing::Test::HasFailure()) return;
  }
}

// Lists of texts appended one after another to one vector (the keys and
// revisions of a documents answer) make room as push_back would: a thousand
// pairs move the vector's texts a few times, not once per pair.
TEST(TextReaderTest, PlainStringsAppendedListAfterListGrowTheVectorGeometrically) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += R"(["k)" + std::to_string(i) + R"(","_r"],)";
  text += R"(["last","_r","x"]])";
  TextReader r(text);
  r.Enter();
  std::vector<std::string> out;
  const std::string* at = nullptr;
  int moved = 0;
  while (r.NextItem()) {
    ASSERT_TRUE(r.PlainStrings(out));
    // A changed data pointer means the vector was reallocated; the first allocation counts too, as
    // at starts null.
    if (out.data() != at) {
      ++moved;
      at = out.data();
    }
  }
  // 1000 pairs and a final list of three: 2 * 1000 + 3. The pair for k999 therefore starts at
  // index 1998.
  ASSERT_EQ(out.size(), 2003u);
  EXPECT_EQ(out[1998], "k999");
  EXPECT_EQ(out[2002], "x");
  // Doubling from 2 to 2048 takes about 11 moves, while reserving exactly for each list would take
  // about a thousand.
  EXPECT_LT(moved, 20);
}

TEST(TextReaderTest, FindsTheLastMemberOfAKey) {
  const std::string object = R"({"a":1,"b":{"a":2},"a\u0062":3,"a":[4],"\n":5})";
  struct Case {
    const char* key;
    std::optional<std::string_view> want;
  } cases[] = {
      {"a", "[4]"}, {"b", R"({"a":2})"}, {"ab", "3"}, {"\n", "5"}, {"\\n", std::nullopt}, {"c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindMember(object, c.key), c.want) << c.key;
  EXPECT_EQ(FindMember("[1]", "a"), std::nullopt);
}

}  // namespace
}  // namespace vivodareze::json
