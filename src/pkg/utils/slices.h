// Small helpers on lists of texts, and the replaceable clock of the cluster
// service's error times.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace vivodareze::utils {

// The position of the first element equal to e, or -1.
int IndexInSlice(const std::vector<std::string>& slice, std::string_view e);

// The list without its first element equal to e (the others in order).
std::vector<std::string> RemoveFromSlice(std::vector<std::string> slice, std::string_view e);

// The current time as the cluster service records it; the system clock unless
// replaced.
Time TimeNow();
// Replaces the clock of TimeNow (tests); an empty function restores the
// system clock. Returns the previous one.
std::function<Time()> SetTimeNow(std::function<Time()> now);

}  // namespace vivodareze::utils
