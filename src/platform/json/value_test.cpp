#include "platform/json/value.h"

#include <gtest/gtest.h>

namespace vivodareze::json {
namespace {

TEST(ParseTest, KeepsRawTextAndDecodesStrings) {
  const std::string text = R"( {"a": [1.50, 12345678901234567890123, -0e+2], "b": "x\u00e9\ud83d\ude00\n\"", "c": null, "d": true} )";
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->kind(), Kind::kObject);
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->raw(), "[1.50, 12345678901234567890123, -0e+2]");
  EXPECT_EQ(a->items()[0].number_text(), "1.50");
  EXPECT_EQ(a->items()[1].number_text(), "12345678901234567890123");
  EXPECT_EQ(v->Find("b")->string(), "x\xc3\xa9\xf0\x9f\x98\x80\n\"");
  EXPECT_TRUE(v->Find("c")->is_null());
  EXPECT_TRUE(v->Find("d")->boolean());
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(ParseTest, LastDuplicateKeyWins) {
  auto v = Parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("k")->number_text(), "2");
}

TEST(ParseTest, BadSurrogatesAndBytesBecomeReplacementCharacters) {
  auto v = Parse("[\"\\ud800x\", \"a\xff\"]");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->items()[0].string(), "\xef\xbf\xbdx");
  EXPECT_EQ(v->items()[1].string(), "a\xef\xbf\xbd");
}

TEST(ParseTest, RejectsInvalidText) {
  const std::string bad[] = {
      "", "{", "[1,]", "{\"a\":1,}", "{'a':1}", "01", "1.", "-", "1e", "tru", "\"a", "\"\\x\"",
      "\"tab\there\"", "{\"a\" 1}", "[1 2]", "1 2", "nul", "\"\\u12\"",
  };
  for (const std::string& text : bad) EXPECT_FALSE(Parse(text)) << text;
}

TEST(ParseTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep(kMaxDepth + 10, '[');
  deep += std::string(kMaxDepth + 10, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("nesting too deep"), std::string::npos);
  std::string ok(50, '[');
  ok += std::string(50, ']');
  EXPECT_TRUE(Parse(ok));
}

}  // namespace
}  // namespace vivodareze::json
