// The counters of the inventory tasks (component "tasks").
#pragma once

#include "platform/prom/metric.h"

namespace vivodareze::tasks::inventory {

prom::Counter& ReceiveInventoryUpdates();
prom::Counter& ReceiveInventoryUpdatesProcessed();
prom::Counter& ReceiveInventoryUpdatesUnprocessed();
prom::Counter& ReplicationFactorTooHigh();
prom::Counter& ReplicationFactorOne();
prom::Counter& SendInventoryUpdates();

}  // namespace vivodareze::tasks::inventory
