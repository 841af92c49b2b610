// The start-up step that reports and raises the open-file limit.
#pragma once

#include <cstdint>

#include "platform/log/logger.h"

namespace vivodareze::os {

// Logs the open-file limits and raises the soft limit toward desiredLimit
// (never above the hard limit, never lowering it). The run commands pass 1000000.
void ShowAndIncreaseFileLimits(const log::Logger& log, uint64_t desiredLimit);

}  // namespace vivodareze::os
