/*
 * Checks RelativeTime at offsets around a fixed moment, so the results do not depend on the real
 * clock.
 */
#include "platform/terminal/humanize.h"

#include <gtest/gtest.h>

namespace vivodareze::terminal {
namespace {

TEST(RelativeTime, LargestWholeUnitWithDirection) {
  const Time now = Time(seconds(1'700'000'000));
  struct Case {
    Duration offset;
    const char* want;
  };
  // The cases cover both directions, singular and plural, and rounding down: 8 days ago is "1 week
  // ago" and 400 days ahead "1 year from now".
  const Case cases[] = {
      {milliseconds(-400), "now"},
      {seconds(-1), "1 second ago"},
      {seconds(-59), "59 seconds ago"},
      {minutes(-5) - seconds(59), "5 minutes ago"},
      {hours(3), "3 hours from now"},
      {hours(24) + minutes(1), "1 day from now"},
      {hours(-24 * 8), "1 week ago"},
      {hours(24 * 400), "1 year from now"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(now + c.offset, now), c.want) << c.offset.count();
}

}  // namespace
}  // namespace vivodareze::terminal
