#include "platform/json/check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::json {
namespace {

// The checker must say what the parser says, to the word, and compact as
// AppendCompact does; a failed compacting pass leaves the output alone.
void ExpectSameVerdict(const std::string& text) {
  SCOPED_TRACE(::testing::Message() << "text: " << text);
  const auto parsed = Parse(text);
  const auto checked = Check(text);
  ASSERT_EQ(checked.has_value(), parsed.has_value());
  std::string out = "x";
  const auto compacted = CheckAndAppendCompact(out, text);
  ASSERT_EQ(compacted.has_value(), parsed.has_value());
  if (parsed) {
    EXPECT_EQ(out, "x" + Compact(text));
  } else {
    EXPECT_EQ(checked.error().Text(), parsed.error().Text());
    EXPECT_EQ(compacted.error().Text(), parsed.error().Text());
    EXPECT_EQ(out, "x");
  }
}

std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(CheckTest, AgreesWithTheParserOnValidAndInvalidText) {
  const std::string long_text(40, 'a');
  const std::vector<std::string> cases = {
      // Valid, with what compacting rewrites or keeps.
      "0", "-0", "-12.50e+3", "1E9", "123456789012345678901234567890", " \t\r\n null \n", "true", "false", "\"\"",
      "[]", "{}", "[ ]", "{ }", R"( { "a" : [ 1 , { "b" : null } , [ ] ] , "c" : "d" } )",
      R"({"k":"v","k":"w"})", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"])",
      R"(["\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00"])",  // lone and mismatched surrogates
      "\"" + long_text + "<&>" + long_text + "\xE2\x80\xA8" + long_text + "\xE2\x80\xA9\xE2\x82\xAC\"",
      "\"\xE2\x80\"", "\"\xE2\"", "\"caf\xc3\xa9 \xff\xfe \xed\xa0\x80 \xc3\"",  // bytes that are not UTF-8 pass
      std::string("[\"") + long_text + "\\\"" + long_text + "\\\\\"]",
      // Invalid: every error the parser reports.
      "", "   ", "[", "{", "[1,]", "{\"a\":1,}", "{'a':1}", "01", "-", "-a", "1.", "1.e5", "1e", "1e+", "2E-x",
      "tru", "nul", "f", "truex", "\"a", "\"\\x\"", "\"\\", "\"\\u12\"", "\"\\u12", "\"\\u12g4\"",
      "\"\\ud800\\u12\"", "\"\\ud800\\uzzzz\"", "\"tab\there\"", std::string("\"nul\0\"", 6), "{\"a\" 1}", "{\"a\"",
      "{\"a\":", "{\"a\":1", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1]", "[1 2]", "[1}", "[1", "1 2", "{} x",
      "[]]", "\"" + long_text + "\x01" + long_text + "\"", "\"" + long_text,
      "[\"" + long_text + "\\q\"]",
  };
  for (const std::string& text : cases) ExpectSameVerdict(text);
}

TEST(CheckTest, BoundsNestingAsTheParserDoes) {
  const std::vector<std::string> cases = {
      Nested(kMaxDepth, "[", "", "]"),
      Nested(kMaxDepth + 1, "[", "", "]"),
      Nested(kMaxDepth - 1, "{\"k\":[", "1", "]}") + "",
      Nested(kMaxDepth / 2, "{\"k\":[", "1", "]}"),
      Nested(kMaxDepth / 2 + 1, "{\"k\":[", "1", "]}"),
      Nested(kMaxDepth / 2, "[{\"k\":", "{}", "}]"),
      Nested(kMaxDepth / 2, "[{\"k\":", "[]", "}]"),
      Nested(100, "[", "", "]]"),
      Nested(100, "[{\"k\":", "0", "]}"),
  };
  for (const std::string& text : cases) ExpectSameVerdict(text);
  // A hostile depth is refused at the first bracket too many, without
  // recursion.
  const std::string hostile(1 << 20, '[');
  auto r = Check(hostile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid JSON at offset 1000: nesting too deep");
}

// Texts mutated at random around seeds that reach every part of the
// grammar: whatever the mutation, the two readings agree.
TEST(CheckTest, AgreesWithTheParserOnMutatedText) {
  const std::vector<std::string> seeds = {
      R"({"_key":"d1","n":-1.5e3,"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","t":true,"f":false,"z":null})",
      R"([ {"a" : [1, 2.0, {"b": "x\"y\\z\u00e9\ud83d\ude00"}]} , [] , {} , "<&>" ])",
      "\"\xE2\x80\xA8 caf\xc3\xa9 \xff \\n\\t\\/\"",
      Nested(30, "[{\"k\":", "\"deep\"", "}]"),
  };
  // Bytes that matter to the grammar, more often than chance would pick them.
  const std::string special = "{}[]\":,\\/ \t\n-+.eE0123456789ntfu<>&\x01\x7f\x80\xE2\xA8\xff";
  std::mt19937 random(20261216);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      const char c = pick(4) == 0 ? static_cast<char>(pick(256)) : special[pick(special.size())];
      switch (pick(5)) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: text.erase(at, 1 + pick(3)); break;
        case 3: text.resize(at); break;  // cut off
        default: text.insert(at, text.substr(pick(text.size()), pick(8))); break;  // a piece repeated
      }
    }
    ExpectSameVerdict(text);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vivodareze::json
