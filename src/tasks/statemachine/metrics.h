// The counter of chunks made for messages too large for one queue message.
#pragma once

#include "platform/metrics/metric.h"

namespace vivodareze::statemachine {

prom::Counter& InefficientMessagesCounter();

}  // namespace vivodareze::statemachine
