// Error values of the direct queue, compared by identity on the innermost cause.
#pragma once

#include "platform/runtime/error.h"

namespace vivodareze::services::mqueue::direct {

extern const Error DirectMQOffsetOutOfRangeError;  // "Offset out of range"
extern const Error NoSuchChannelError;             // "no such channel"
extern const Error NotImplementedError;            // "not implemented"

}  // namespace vivodareze::services::mqueue::direct
