#include "services/mqueue/direct/errors.h"

namespace vivodareze::direct {

const Error DirectMQOffsetOutOfRangeError = New("Offset out of range");
const Error NoSuchChannelError = New("no such channel");
const Error NotImplementedError = New("not implemented");

}  // namespace vivodareze::direct
