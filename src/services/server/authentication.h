// Helpers of the authentication methods (the methods are members of Server).
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::services::server {

// Equality of two secrets in time that does not depend on their contents.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vivodareze::services::server
