/*
 * Parses JSON texts and compares their canonical form byte for byte, then checks that a number
 * outside double's range is refused.
 */
#include "platform/json/canonical.h"

#include <gtest/gtest.h>

namespace vivodareze::json {
namespace {

// The 20-digit integer is rounded to a double whose shortest digits are 12345678901234567, padded
// with zeros to full length.
TEST(CanonicalTest, SameValueSameText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":{"d":[3,{"z":null,"y":true}],"c":"x"}})",
       R"({"a":{"c":"x","d":[3,{"y":true,"z":null}]},"b":1})"},
      {R"( { "k" : 1.0 , "j" : 1e0, "i": 10E-1, "h": -0.5e1 } )", R"({"h":-5,"i":1,"j":1,"k":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last of repeated names counts
      {R"({"t":"<a&b>\u2028"})", R"({"t":"\u003ca\u0026b\u003e\u2028"})"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},  // bytes, not case-folded
      {"[]", "[]"},
      {"{}", "{}"},
      {"12345678901234567890", "12345678901234567000"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    auto got = CanonicalJSON(*v);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalTest, NumberBeyondDoubleFails) {
  auto v = Parse(R"({"a":[1e400]})");
  // Parsing accepts 1e400, so the failure must arise in the canonical step and pass up through the
  // array and the object.
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(CanonicalJSON(*v).has_value());
}

}  // namespace
}  // namespace vivodareze::json
