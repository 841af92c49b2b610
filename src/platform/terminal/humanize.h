// Relative times as people say them: "3 hours ago", "2 minutes from now".
#pragma once

#include <string>

#include "platform/runtime/clock.h"

namespace vivodareze::terminal {

// The largest unit of year (365 days), month (30 days), week, day, hour,
// minute and second that fits into the distance between t and now, counted
// in whole units, with " ago" for a past t and " from now" for a future one;
// "now" when they are less than a second apart.
std::string RelativeTime(Time t, Time now);

}  // namespace vivodareze::terminal
