// How many processors this process may run on.
//
// std::thread::hardware_concurrency counts every processor that is online,
// whatever the process was confined to (taskset, a container's cpuset): a
// program pinned to two cores would size its pools for all of the machine's.
#pragma once

namespace vivodareze {

// The processors in the calling thread's affinity mask (at least 1); the
// online count where the mask cannot be read.
unsigned UsableCPUs();

}  // namespace vivodareze
