#include "platform/url/escape.h"

#include <gtest/gtest.h>

namespace vivodareze::url {
namespace {

TEST(EscapeTest, PathSegmentKeepsItsOwnSetAndEscapesTheRest) {
  EXPECT_EQ(PathEscape("a-b_c.d~e@$&+:=f"), "a-b_c.d~e@$&+:=f");
  EXPECT_EQ(PathEscape("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
}

TEST(EscapeTest, PathUnescapeDecodesAndRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("my%2Fkey").value(), "my/key");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  for (std::string_view bad : {"%zz", "%4", "abc%", "%g1"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
}

TEST(EscapeTest, QueryFormEncodingSortsKeysAndKeepsValueOrder) {
  EXPECT_EQ(QueryEscape("a b&c=d/~"), "a+b%26c%3Dd%2F~");
  EXPECT_EQ(EncodeQuery({{"z", {"1"}}, {"a b", {"x", "y"}}, {"m", {}}}), "a+b=x&a+b=y&z=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace vivodareze::url
