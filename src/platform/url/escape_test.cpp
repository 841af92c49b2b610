/*
 * Pins down which bytes each escaping function keeps, how names pass through PathName and
 * EscapePath together, and which escapes the decoder refuses.
 */
#include "platform/url/escape.h"

#include <gtest/gtest.h>

namespace vivodareze::url {
namespace {

TEST(EscapeTest, PathSegmentKeepsItsOwnSetAndEscapesTheRest) {
  EXPECT_EQ(PathEscape("a-b_c.d~e@$&+:=f"), "a-b_c.d~e@$&+:=f");
  EXPECT_EQ(PathEscape("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  // One two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
}

TEST(EscapeTest, NamesStayOneSegmentAndNeverClimb) {
  // PathEscape writes the segment final; PathName leaves all but the shape
  // of the path to the wire encoding.
  struct Case {
    const char* name;
    const char* segment;  // PathEscape
    const char* named;    // PathName
  } cases[] = {
      {"users", "users", "users"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {".", "%2E", "%2E"},
      {"..", "%2E%2E", "%2E%2E"},
      {"...", "...", "..."},
      {"a b", "a%20b", "a b"},
      {"k@$&+:=", "k@$&+:=", "k@$&+:="},
      {"a;b,c?d#e", "a%3Bb%2Cc%3Fd%23e", "a;b,c?d#e"},
      {"50%", "50%25", "50%25"},
      {"%2F", "%252F", "%252F"},
  };
  // Each name goes through both functions. They agree on "/", "%" and dot names and differ on
  // bytes such as the blank, ";" and "?", which PathName leaves for EscapePath.
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.name), c.segment) << c.name;
    EXPECT_EQ(PathName(c.name), c.named) << c.name;
  }
}

TEST(EscapeTest, WholePathKeepsSlashesAndWrittenEscapes) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/_db/my db/_api", "/_db/my%20db/_api"},
      {"/_api/document/a%2Fb", "/_api/document/a%2Fb"},  // escaped by PathName: kept
      {"/_api/document/a%252Fb", "/_api/document/a%252Fb"},
      {"/a%zz/b%", "/a%25zz/b%25"},  // not an escape: the "%" itself is escaped
      {"/x?y#z", "/x%3Fy%23z"},
      {"/a+b:c@d;e,f=g&h$i", "/a+b:c@d;e,f=g&h$i"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
      {"/\xc3\xa9", "/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.path), c.want) << c.path;
  // A name that contains "%2F" literally must survive both steps: PathName makes it "a%252Fb", and
  // EscapePath sees "%25" as a written escape and keeps it.
  EXPECT_EQ(EscapePath("/_db/" + PathName("a%2Fb") + "/x"), "/_db/a%252Fb/x");
}

TEST(EscapeTest, PathUnescapeDecodesAndRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("my%2Fkey").value(), "my/key");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // The inputs cover wrong digits in both places or only the first, one digit missing, and a "%"
  // at the very end.
  for (std::string_view bad : {"%zz", "%4", "abc%", "%g1"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
}

TEST(EscapeTest, QueryFormEncodingSortsKeysAndKeepsValueOrder) {
  EXPECT_EQ(QueryEscape("a b&c=d/~"), "a+b%26c%3Dd%2F~");
  // "m" has no values and leaves no trace, while "a b" sorts before "z" and gives one pair per
  // value.
  EXPECT_EQ(EncodeQuery({{"z", {"1"}}, {"a b", {"x", "y"}}, {"m", {}}}), "a+b=x&a+b=y&z=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace vivodareze::url
