/*
 * Checks that stamps survive the trip through text and through Time, that equality of instants
 * differs from equality as stored, and that malformed text and unwritable years are refused. The
 * cases lean on the edges: the zero stamp, a leap day, instants before 1970 and the last
 * four-digit year.
 */
#include "platform/record/timestamp.h"

#include <gtest/gtest.h>

namespace vivodareze::record {
namespace {

TEST(TimestampTest, FormatsAndParsesBackExactly) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z"},                 // the zero stamp
      {"2024-02-29T23:59:59.123456789+05:30"},  // full fraction, positive offset
      {"2024-03-01T00:00:00.5-08:00"},          // trailing zeros dropped
      {"1969-12-31T23:59:59.999Z"},             // before the Unix epoch
      {"9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto ts = Timestamp::Parse(c.text);
    // ASSERT ends the test here, since a failed result has no stamp to format below.
    ASSERT_TRUE(ts) << c.text << ": " << ts.error().Text();
    auto out = ts->Format();
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, c.text);
  }
}

TEST(TimestampTest, ZeroValueIsYearOne) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(*zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*Timestamp::Parse("0001-01-01T00:00:00Z"), zero);
  // Year 1 lies below the range of Time, so the conversion saturates.
  EXPECT_EQ(zero.ToTime(), Time::min());
}

TEST(TimestampTest, KeepsTheZoneAndComparesInstants) {
  auto utc = *Timestamp::Parse("2024-05-01T12:00:00Z");
  auto plus2 = *Timestamp::Parse("2024-05-01T14:00:00+02:00");
  EXPECT_TRUE(utc.SameInstant(plus2));
  EXPECT_NE(utc, plus2);  // equal as stored needs the same zone too
  EXPECT_EQ(utc.In(7200), plus2);
  EXPECT_EQ(utc.ToTime(), plus2.ToTime());
  auto later = *Timestamp::Parse("2024-05-01T12:00:00.000000001Z");
  EXPECT_TRUE(plus2.Before(later));
  EXPECT_TRUE(later.After(plus2));
}

TEST(TimestampTest, ConvertsFromAndToTime) {
  const Time t = Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(120));
  auto ts = Timestamp::FromTime(t, -3600);
  EXPECT_EQ(ts.ToTime(), t);
  // 1'700'000'000 is 22:13:20 in UTC, shown here an hour earlier; the 120 ns keep their six
  // leading zeros and lose the last one.
  EXPECT_EQ(*ts.Format(), "2023-11-14T21:13:20.00000012-01:00");
  // One nanosecond before the epoch needs rounding down: second -1 with 999'999'999 ns.
  const Time before_epoch = Time(std::chrono::nanoseconds(-1));
  EXPECT_EQ(*Timestamp::FromTime(before_epoch).Format(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Timestamp::FromTime(before_epoch).ToTime(), before_epoch);
}

TEST(TimestampTest, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01 12:00:00Z",
      "2024-05-01T12:00:00",        // no zone
      "2024-13-01T12:00:00Z",       // month
      "2023-02-29T12:00:00Z",       // not a leap year
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:00:60Z",
      "2024-05-01T12:00:00.Z",      // empty fraction
      "2024-05-01T12:00:00+0200",   // offset without colon
      "2024-05-01T12:00:00Zjunk",
  };
  for (const char* text : bad) {
    auto ts = Timestamp::Parse(text);
    EXPECT_FALSE(ts) << text;
    // EXPECT_FALSE does not end the test, so the error is read only if there is one.
    if (!ts) {
      EXPECT_NE(ts.error().Text().find("RFC 3339"), std::string::npos);
    }
  }
}

TEST(TimestampTest, YearsOutsideTheTextFormFailToFormat) {
  auto ts = *Timestamp::FromCivil(9999, 12, 31, 23, 0, 0, 0, 0);
  // Changing the zone cannot fail by itself; the year passes 9999 only when Format adds the two
  // hours.
  auto shifted = ts.In(3600 * 2);  // 10000-01-01T01:00 in that zone
  EXPECT_FALSE(shifted.Format());
}

}  // namespace
}  // namespace vivodareze::record
