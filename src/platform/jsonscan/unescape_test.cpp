#include "platform/jsonscan/unescape.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace vivodareze::jsonscan {
namespace {

// simdjson's own decoding of the same string, as the reference.
std::string Reference(const std::string& quoted) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string doc("[" + quoted + "]");
  simdjson::ondemand::document d;
  std::string_view s;
  auto err = parser.iterate(doc).get(d);
  if (!err) err = d.get_array().at(0).get_string().get(s);
  EXPECT_FALSE(err) << quoted;
  return std::string(s);
}

TEST(AppendUnescaped, DecodesAsTheParserDoesWhereverTheEscapeFalls) {
  // Every kind of escape at every position around the 16-byte steps.
  const std::string escapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)",
                                 R"(\u00e9)", R"(\u20AC)", R"(\ud83d\ude00)", "\xc3\xa9"};
  for (const std::string& e : escapes) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string quoted = "\"" + std::string(at, 'a') + e + std::string(37 - at % 7, 'b') + e + "\"";
      std::string out = "kept:";
      auto r = AppendUnescaped(quoted, out);
      ASSERT_TRUE(r.has_value()) << quoted << ": " << r.error().Text();
      EXPECT_EQ(out, "kept:" + Reference(quoted)) << quoted;
    }
  }
  std::string out;
  ASSERT_TRUE(AppendUnescaped(R"("")", out).has_value());
  EXPECT_EQ(out, "");
}

TEST(AppendUnescaped, RefusesWhatIsNoJSONStringAndKeepsTheBuffer) {
  const struct {
    std::string quoted;
    std::string why;
  } cases[] = {
      {"abc", "not quoted"},
      {"\"", "not quoted"},
      {R"("a\x")", "unknown escape"},
      {R"("a\u12")", "\\u escape cut off"},
      {R"("a\u12G4")", "bad \\u escape"},
      {R"("\ud83d")", "lone high surrogate"},
      {R"("\ud83dabcdef")", "lone high surrogate"},
      {R"("\ud83d\u0041")", "lone high surrogate"},
      {R"("\ude00")", "lone low surrogate"},
      {"\"a\nb\"", "control character"},
      {std::string("\"a") + '\0' + "b\"", "control character"},
      {R"("a"b")", "unescaped quote"},
      {R"("ab\")", "escape cut off"},
  };
  for (const auto& c : cases) {
    std::string out = "before";
    auto r = AppendUnescaped(c.quoted, out);
    ASSERT_FALSE(r.has_value()) << c.quoted;
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << c.quoted << ": " << r.error().Text();
    EXPECT_EQ(out, "before") << c.quoted;
  }
}

}  // namespace
}  // namespace vivodareze::jsonscan
