// The runners a worker makes for the tasks its masters assign: the inventory
// and shard tasks' own constructors, each given what the task service handed
// over for its kind.
#pragma once

#include "services/syncworker/task_runner_factory.h"

namespace vivodareze::cmd {

services::syncworker::TaskRunnerFactory NewTaskRunnerFactory();

}  // namespace vivodareze::cmd
