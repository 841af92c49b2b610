// Small readers of the process environment.
#pragma once

#include <string>

namespace vivodareze::cmd::cli {

// The variable read as a bool (1, t, T, TRUE, true, True / 0, f, F, FALSE,
// false, False); the default when it is unset, empty or anything else.
bool GetBoolEnvVar(const std::string& name, bool def);

// The variable's value, or the default when it is unset.
std::string GetEnvVar(const std::string& name, const std::string& def);

}  // namespace vivodareze::cmd::cli
