/*
 * Turns the distance between two times into a phrase by taking its absolute value, remembering the
 * direction and walking a table of units.
 */
#include "platform/terminal/humanize.h"

namespace vivodareze::terminal {

std::string RelativeTime(Time t, Time now) {
  Duration d = t - now;
  bool past = d < Duration::zero();
  if (past) d = -d;
  struct Unit {
    Duration length;
    const char* name;
  };
  static const Unit kUnits[] = {
      {hours(24 * 365), "year"}, {hours(24 * 30), "month"}, {hours(24 * 7), "week"}, {hours(24), "day"},
      {hours(1), "hour"},        {minutes(1), "minute"},    {seconds(1), "second"},
  };
  // Units must run from longest to shortest, since the first that fits wins: 29 days skip year and
  // month and give "4 weeks".
  for (const auto& u : kUnits) {
    if (d < u.length) continue;
    // Division drops the remainder, so 5 minutes 59 seconds count as 5 minutes.
    long long n = d / u.length;
    std::string text = std::to_string(n) + " " + u.name + (n == 1 ? "" : "s");
    return text + (past ? " ago" : " from now");
  }
  return "now";
}

}  // namespace vivodareze::terminal
