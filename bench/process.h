// What the whole benchmark process costs, for figures of idle or waiting
// work where the time per iteration says nothing: its CPU time over a
// window, its threads and its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vivodareze::bench {

// User and system CPU seconds of every thread of the process so far.
double ProcessCPUSeconds();

// A number field of /proc/self/status ("Threads"; "VmRSS" and "VmHWM" in
// KiB); -1 when it cannot be read.
int64_t ProcStatusField(std::string_view name);

// The resident memory now, in bytes.
size_t ResidentBytes();

// Raises the soft limit of open files to the hard one: a benchmark that
// holds thousands of connections holds both ends of each.
void RaiseOpenFileLimit();

}  // namespace vivodareze::bench
