// The running part of `run master` and `run worker`: the services as tasks
// of one group on the run's context, and the end of the run.
#pragma once

#include <functional>

#include "pkg/cmd/base.h"
#include "platform/runtime/task_group.h"

namespace vivodareze::cmd {

// Makes a task group on the run's context, lets `start` build the services
// and start their tasks in it, and waits for every task. A task error that is
// not the cancellation removes the lock file and ends the process with the
// fatal line `failure` (status 1); a cancellation is an orderly stop. The
// run's cancel is called on the way out in every other case.
void RunServices(BaseCommand& command, const RunContext& run, const char* failure,
                 const std::function<void(const Context& ctx, TaskGroup& group)>& start);

}  // namespace vivodareze::cmd
