// Timing of the task scheduler, the part of the task service that gives
// every registered task a worker.
//
// The main loop looks every second (or when a task is registered or a worker
// comes or goes) for tasks that need a worker and starts one retrying loop
// per such task; a loop ends when its task is assigned or gone, or when the
// shard's leader cannot be found. A shard task waits up to
// kPreferredHostOnlyFor for a worker on the host of the shard's leader before
// it may go to a worker without DB-server affinity elsewhere.
#pragma once

#include "platform/runtime/clock.h"

namespace vivodareze::services::syncmaster {

// Between two passes of the main loop at most.
inline constexpr Duration kAssignmentLoopInterval = seconds(1);
// Between two sweeps of tasks whose worker is no longer validly registered.
inline constexpr Duration kInvalidWorkerSweepInterval = seconds(60);
// How long a shard task waits for a worker on its leader's host.
inline constexpr Duration kPreferredHostOnlyFor = seconds(60);
// How long a worker is asked to start a task before it loses the assignment.
inline constexpr Duration kStartTaskTimeout = seconds(60);
// Run tokens per processor shared by the passes of all per-task loops.
inline constexpr int kAssignmentPassesPerCPU = 4;

// The delay after a failed pass: the previous delay times 1.5 (whole
// nanoseconds), kept between 10 ms and 5 s.
Duration taskSchedulerAssignFailureBackoff(Duration previous);

}  // namespace vivodareze::services::syncmaster
