/*
 * Creates each error value once, giving comparisons by identity a single object to match.
 */
#include "services/mqueue/direct/errors.h"

namespace vivodareze::services::mqueue::direct {

const Error DirectMQOffsetOutOfRangeError = New("Offset out of range");
const Error NoSuchChannelError = New("no such channel");
const Error NotImplementedError = New("not implemented");

}  // namespace vivodareze::services::mqueue::direct
