// The parked point of the service's loops, where a pass ends and the loop
// waits for the next: the first of a delay, a wake-up and the end of ctx.
// Parking through the loop's membership lets tests wait for the loops to park
// again instead of sleeping.
#pragma once

#include "pkg/trigger/trigger.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/context.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::services::cluster {

// A pending wake-up ends the wait at once with Triggered and is consumed.
trigger::Action Park(GaugedLoop& loop, const Context& ctx, Duration delay, trigger::Trigger* wake = nullptr);

}  // namespace vivodareze::services::cluster
