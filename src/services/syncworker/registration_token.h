// The token a worker registers with and that its REST server demands of the
// masters: 20 characters from "A"-"Z", "a"-"z" and "0"-"9", drawn from the
// system's cryptographic random source. A secret: never logged.
#pragma once

#include <string>

#include "platform/runtime/error.h"

namespace vivodareze::services::syncworker {

inline constexpr size_t kRegistrationTokenLength = 20;

// Fails only when the random source does.
Result<std::string> NewRegistrationToken();

}  // namespace vivodareze::services::syncworker
