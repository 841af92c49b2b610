// The counter of chunks made for messages too large for one queue message.
#pragma once

#include "platform/prom/metric.h"

namespace vivodareze::tasks::statemachine {

prom::Counter& InefficientMessagesCounter();

}  // namespace vivodareze::tasks::statemachine
