// Suggestions for mistyped words on the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::cmd::cli {

// The candidate closest to `typed`: one that starts with it, or one at most
// two edits away (letter case ignored); the nearest wins, the earlier of
// equals. Empty when none is close.
std::string ClosestName(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace vivodareze::cmd::cli
