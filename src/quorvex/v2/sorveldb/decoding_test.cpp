/*
 * Runs the decoding helpers on small literals and checks the codes and text that come out. The
 * shared Response record serves as the target throughout, with a fresh one wherever an earlier
 * value could hide a missed decode.
 */
#include <gtest/gtest.h>

#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/decoding.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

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
  // The first encoder gives b=1 and a=2, the second replaces a with 3; the output lists a before b
  // because the merge sorts keys.
  MultiUnmarshaller merged{{}, {[] { return Result<std::string>(R"({"b":1,"a":2})"); },
                                [] { return Result<std::string>(R"({"a":3})"); }}};
  EXPECT_EQ(*merged.MarshalJSON(), R"({"a":3,"b":1})");

  // With no target the text is never parsed, so even invalid JSON succeeds.
  EXPECT_TRUE(UnmarshalInto{}.UnmarshalJSON("not json at all"));

  // No text was given, so HasMore must answer without an array to look at.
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
  // Both elements are consumed by now; the end is reported as an error value, not as an empty
  // success.
  EXPECT_TRUE(Is(reader.Read(connection::Into(r)).error(), ErrEOF));
  EXPECT_FALSE(reader.HasMore());

  ByteDecoder kept;
  ASSERT_TRUE(kept.UnmarshalJSON(R"({"code":7})"));
  shared::Response later;
  // Decodes from the copy kept in data, not from the original literal.
  ASSERT_TRUE(kept.Unmarshal(connection::Into(later)));
  EXPECT_EQ(later.GetCode(), 7);
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb
