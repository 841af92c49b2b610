/*
 * Checks both alphabets in both directions against fixed pairs, then the offsets reported for
 * malformed text and the skipping of line breaks.
 */
#include "platform/base64/base64.h"

#include <gtest/gtest.h>

namespace vivodareze::base64 {
namespace {

TEST(Base64, RoundTripsInBothAlphabets) {
  struct Case {
    // The last row encodes to the values 62 and 63 alone, the two where the alphabets differ.
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.std);
    EXPECT_EQ(EncodeRawURL(c.plain), c.url);
    EXPECT_EQ(*Decode(c.std), c.plain);
    EXPECT_EQ(*DecodeRawURL(c.url), c.plain);
  }
}

TEST(Base64, RefusesBadTextNamingTheByte) {
  struct Case {
    std::string text;
    // The offset may equal the text's length when something is lacking at the end: "Zg=" needs a
    // second "=" and fails at 3.
    size_t at;
  } cases[] = {{"Zg=", 3}, {"Z===", 1}, {"Zg==Zg==", 4}, {"Zm9*", 3}, {"=Zm9", 0}, {"cm9vdDpwdw", 10}};
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
  EXPECT_FALSE(DecodeRawURL("Zg=="));
  EXPECT_FALSE(DecodeRawURL("Z"));
  EXPECT_FALSE(DecodeRawURL("Zm9+"));
}

TEST(Base64, SkipsLineBreaks) { EXPECT_EQ(*Decode("Zm9v\nYmFy\r\n"), "foobar"); }

}  // namespace
}  // namespace vivodareze::base64
