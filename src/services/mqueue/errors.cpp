/*
 * Defines the shared error values and a check that looks beneath any wrapping for them.
 */
#include "services/mqueue/errors.h"

namespace vivodareze::services::mqueue {

const Error ConnectionClosedError = New("connection closed");
const Error SubscriptionClosedError = New("subscription closed");
const Error MessageTooLargeError = New("message is too large");
const Error TopicFullError = New("topic is full");
const Error MemoryFullError = New("memory is full");

// An empty err gives false before Cause is called on it.
bool IsCause(const Error& err, const Error& value) { return err && Cause(err) == value; }

}  // namespace vivodareze::services::mqueue
