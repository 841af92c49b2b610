/*
 * Pins down how server version texts split into parts and compare, and how the JSON decoding
 * helpers hand reply text to their targets. The version tests run tables of cases, each traced by
 * its text. The decoding test feeds plain literals to the helpers, with shared::Response as the
 * target and its code as the value to check.
 */
#include "quorvex/v2/sorveldb/version.h"

#include <gtest/gtest.h>

#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/decoding.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

TEST(VersionTest, Parts) {
  struct Case {
    const char* text;
    int64_t major, minor;
    const char* sub;
    // Set only when the third part is a whole number: "4" gives 4, while "4-1", "4.2" and an empty
    // part give none.
    std::optional<int64_t> sub_int;
  } cases[] = {
      {"3.11", 3, 11, "", std::nullopt},   {"3.11.4-1", 3, 11, "4-1", std::nullopt},
      {"3.11.4.2", 3, 11, "4.2", std::nullopt}, {"", 0, 0, "", std::nullopt},
      {"3.11.4", 3, 11, "4", 4},           {"x.-2.7", 0, -2, "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v(c.text);
    EXPECT_EQ(v.Major(), c.major);
    EXPECT_EQ(v.Minor(), c.minor);
    EXPECT_EQ(v.Sub(), c.sub);
    EXPECT_EQ(v.SubInt(), c.sub_int);
  }
}

TEST(VersionTest, CompareTo) {
  struct Case {
    const char *a, *b;
    // "2" comes before "10" as numbers do, but "2-1" comes after "10", which matches text order.
    // An empty third part comes before "0".
    int want;
  } cases[] = {
      {"3.11.2", "3.11.10", -1}, {"3.11.2-1", "3.11.10", 1}, {"3.9", "3.11", -1}, {"4", "3.11", 1},
      {"3.11", "3.11.0", -1},    {"3.11.0", "3.11.00", 0},   {"3.11.4", "3.11.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Version(c.a).CompareTo(Version(c.b)), c.want);
    // Swapping the sides must flip the sign, and 0 stays 0.
    EXPECT_EQ(Version(c.b).CompareTo(Version(c.a)), -c.want);
  }
}

TEST(DecodingTest, MultiUnmarshallerIntoReaderAndByteDecoder) {
  shared::Response first, second;
  MultiUnmarshaller multi{{connection::Into(first), connection::Into(second)}, {}};
  ASSERT_TRUE(multi.UnmarshalJSON(R"({"error":true,"code":409})"));
  EXPECT_EQ(first.GetCode(), 409);
  EXPECT_EQ(second.GetCode(), 409);
  // The first failure stops: the second target is not touched.
  shared::Response untouched;
  MultiUnmarshaller failing{{connection::Target{[](std::string_view) -> Result<void> { return Failure(New("bad")); }},
                             connection::Into(untouched)},
                            {}};
  EXPECT_FALSE(failing.UnmarshalJSON(R"({"code":1})"));
  EXPECT_EQ(untouched.GetCode(), 0);
  // The later source wins: "a" is 2 in the first and 3 in the second. The merged keys come out
  // sorted.
  MultiUnmarshaller merged{{}, {[] { return Result<std::string>(R"({"b":1,"a":2})"); },
                                [] { return Result<std::string>(R"({"a":3})"); }}};
  EXPECT_EQ(*merged.MarshalJSON(), R"({"a":3,"b":1})");

  // With no target set, even text that is not JSON is accepted.
  EXPECT_TRUE(UnmarshalInto{}.UnmarshalJSON("not json at all"));

  // A reader that was given no text has nothing to read.
  JSONReader never;
  EXPECT_FALSE(never.HasMore());
  JSONReader reader;
  ASSERT_TRUE(reader.UnmarshalJSON(R"([{"code":1},{"code":2}])"));
  shared::Response r;
  EXPECT_TRUE(reader.HasMore());
  ASSERT_TRUE(reader.Read(connection::Into(r)));
  EXPECT_EQ(r.GetCode(), 1);
  ASSERT_TRUE(reader.Read(connection::Into(r)));
  EXPECT_EQ(r.GetCode(), 2);
  EXPECT_TRUE(Is(reader.Read(connection::Into(r)).error(), ErrEOF));
  EXPECT_FALSE(reader.HasMore());

  ByteDecoder kept;
  ASSERT_TRUE(kept.UnmarshalJSON(R"({"code":7})"));
  shared::Response later;
  ASSERT_TRUE(kept.Unmarshal(connection::Into(later)));
  EXPECT_EQ(later.GetCode(), 7);
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb
