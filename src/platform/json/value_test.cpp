/*
 * Exercises Parse and the Value accessors with small literal texts and with generated ones. The
 * generated arrays are sized around the parser's limits, 64 staged items and kMaxDepth levels, so
 * changing those constants can leave a test passing without reaching the path it was written for.
 * Input strings stay alive through the checks because raw() and number_text() point into them.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
  // Both members are kept; the result depends on Find searching from the end.
  EXPECT_EQ(v->Find("k")->number_text(), "2");
}

TEST(ParseTest, BadSurrogatesAndBytesBecomeReplacementCharacters) {
  // One string holds an escaped high surrogate followed by a plain x, the other a raw FF byte.
  // Each turns into EF BF BD without failing the parse.
  auto v = Parse("[\"\\ud800x\", \"a\xff\"]");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->items()[0].string(), "\xef\xbf\xbdx");
  EXPECT_EQ(v->items()[1].string(), "a\xef\xbf\xbd");
}

TEST(ParseTest, RejectsInvalidText) {
  const std::string bad[] = {
      "", "{", "[1,]", "{\"a\":1,}", "{'a':1}", "01", "1.", "-", "1e", "tru", "\"a", "\"\\x\"",
      "\"tab\there\"", "{\"a\" 1}", "[1 2]", "1 2", "nul", "\"\\u12\"",
      // Failures after strings, arrays and objects were built (nothing may leak).
      "[\"a\",[\"b\",{\"c\":[\"d\"]}],", "{\"a\":{\"b\":[1,2,\"x\"]},\"c\":\"y\"", "[{\"k\":\"v\"},{\"k\":tru}]",
      "{\"a\":\"b\",\"c\"", "[[[[[\"deep\"]]]]",
  };
  // This checks only the refusal; a leak on these paths shows up only when the test runs under a
  // leak checker.
  for (const std::string& text : bad) EXPECT_FALSE(Parse(text)) << text;
  // Failures after an array moved to its own block, and while the items of
  // the arrays around it wait on the shared stack.
  std::string spilled = "[[";
  // Seventy items exceed the 64 staged ones, so the inner array already owns a block when the
  // endings below break the text.
  for (int i = 0; i < 70; ++i) spilled += "\"item\",";
  // Here the long array closes and waits on the stack as an item of the outer one, while the third
  // array fails with two items staged.
  EXPECT_FALSE(Parse(spilled + "1],[1,2,x]]"));
  EXPECT_FALSE(Parse(spilled + "1,{\"k\":[1,2"));
  EXPECT_FALSE(Parse(spilled + "1.e5]]"));
}

TEST(ParseTest, CopiesShareTheirContentAndOutliveTheOriginal) {
  const std::string text =
      R"({"list":[1,{"s":"a string longer than the small-string buffer"},[true,false,null]],"e":[],"o":{}})";
  Value list;
  Value copy;
  {
    auto root = Parse(text);
    ASSERT_TRUE(root) << root.error().Text();
    list = *root->Find("list");
    copy = *root;
    // The move leaves copy null, and the assignment back shares the block again. When the scope
    // ends, moved and root drop their references, so list and copy alone keep the content alive.
    Value moved = std::move(copy);
    copy = moved;  // back, through a copy and a move
  }
  ASSERT_EQ(list.kind(), Kind::kArray);
  ASSERT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.items()[1].Find("s")->string(), "a string longer than the small-string buffer");
  EXPECT_EQ(list.items()[2].raw(), "[true,false,null]");
  EXPECT_TRUE(list.items()[2].items()[0].boolean());
  EXPECT_FALSE(list.items()[2].items()[1].boolean());
  // Equal to the whole text because it has no white space around the object.
  EXPECT_EQ(copy.raw(), text);
  EXPECT_EQ(copy.members().size(), 3u);
  EXPECT_TRUE(copy.Find("e")->items().empty());
  EXPECT_EQ(copy.Find("e")->raw(), "[]");
  EXPECT_TRUE(copy.Find("o")->members().empty());
  // Accessors of another kind answer empty, as for a default value.
  EXPECT_EQ(list.string(), "");
  EXPECT_TRUE(list.members().empty());
  EXPECT_EQ(list.number_text(), "");
  EXPECT_EQ(Value().raw(), "");
  EXPECT_FALSE(Value().boolean());
}

TEST(ParseTest, LargeArraysKeepEveryItemInOrder) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i % 1000) + (i % 3 ? "," : ", ");
  text.back() = ']';
  // The last index, 99999, is divisible by 3, so the text ended in ", ". The space has become the
  // bracket, and the comma before it must go too.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->items().size(), 100000u);
  // A step of 997 samples 101 items, and their expected values differ from one sample to the next,
  // so shifted items would show.
  for (int i = 0; i < 100000; i += 997) EXPECT_EQ(v->items()[i].number_text(), std::to_string(i % 1000));
}

TEST(ParseTest, NestedArraysOfEverySizeKeepTheirItems) {
  // Arrays around the size where items leave the shared stack, nested in
  // each other while they grow.
  std::function<std::string(int, int)> make = [&](int n, int depth) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      // Down to two levels below the top, items 3, 13, 23 and so on are arrays one longer than
      // their parent: 63 at the top gives 64 and then 65, on both sides of the staging limit.
      out += depth < 2 && i % 10 == 3 ? make(n + 1, depth + 1) : "\"" + std::to_string(i) + "\"";
    }
    return out + "]";
  };
  // 130 also exceeds the 128 places of the first block, so that array has to grow.
  for (int n : {0, 1, 63, 64, 65, 130}) {
    const std::string text = make(n, 0);
    auto v = Parse(text);
    ASSERT_TRUE(v) << n;
    // Follows the same rule as make, so the two must change together. It returns void because
    // ASSERT_EQ needs that, and a failed one leaves only the current call.
    std::function<void(const Value&, int, int)> check = [&](const Value& a, int size, int depth) {
      ASSERT_EQ(a.items().size(), static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) {
        if (depth < 2 && i % 10 == 3) {
          check(a.items()[i], size + 1, depth + 1);
        } else {
          EXPECT_EQ(a.items()[i].string(), std::to_string(i));
        }
      }
    };
    check(*v, n, 0);
    EXPECT_EQ(v->raw(), text);
  }
}

TEST(ParseTest, DeepNestingIsAnErrorNotACrash) {
  // The brackets balance, so the depth is the only reason to refuse this text; the parser stops at
  // the 1001st opening one.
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
