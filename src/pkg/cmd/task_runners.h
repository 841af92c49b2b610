// The runners a worker makes for the tasks its masters assign: the inventory
// tasks' own constructors. A shard task type whose runner this build does not
// have is refused with an error line naming the task, and the masters see the
// task fail to start.
#pragma once

#include "platform/log/logger.h"
#include "services/syncworker/task_runner_factory.h"

namespace vivodareze::cmd {

services::syncworker::TaskRunnerFactory NewTaskRunnerFactory(const log::Logger& log);

}  // namespace vivodareze::cmd
