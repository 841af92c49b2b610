// The running part of `run master` and `run worker`: the services as tasks
// of one group on the run's context, and the end of the run.
#pragma once

#include <functional>

#include "pkg/cmd/base.h"
#include "pkg/cmd/service_group.h"
#include "platform/runtime/clock.h"

namespace vivodareze::cmd {

// How long the other services may take to end after one failed, before the
// process ends without them.
inline constexpr Duration kStopAfterFailure = seconds(3);

// Makes a task group on the run's context, lets `start` build the services
// and start their tasks in it, and waits for every task. A task error that is
// not the cancellation removes the lock file and ends the process with the
// fatal line `failure` (status 1): once the others have ended, or after
// kStopAfterFailure while one of them still runs (a failure such as a port
// in use is not cured by waiting, whatever the others are doing). A
// cancellation is an orderly stop. The run's cancel is called on the way out
// in every other case.
void RunServices(BaseCommand& command, const RunContext& run, const char* failure,
                 const std::function<void(const Context& ctx, ServiceGroup& group)>& start,
                 Clock& clock = RealClock());

}  // namespace vivodareze::cmd
