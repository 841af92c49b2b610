// Facts about the machine the process runs on.
#pragma once

#include <cstdint>

#include "platform/runtime/error.h"

namespace vivodareze::sysinfo {

// The machine's total physical memory in bytes, as the kernel reports it.
Result<uint64_t> GetMemoryInfo();

}  // namespace vivodareze::sysinfo
