// The message queue's error values. Callers recognise them by comparing the
// innermost cause with the value (Is), never by the text.
#pragma once

#include "platform/runtime/error.h"

namespace vivodareze::services::mqueue {

extern const Error ConnectionClosedError;    // "connection closed"
extern const Error SubscriptionClosedError;  // "subscription closed"
extern const Error MessageTooLargeError;     // "message is too large"
extern const Error TopicFullError;           // "topic is full"
extern const Error MemoryFullError;          // "memory is full"

// Whether the innermost cause of err is the value.
bool IsCause(const Error& err, const Error& value);

}  // namespace vivodareze::services::mqueue
