// Bounded parallel work over a list: a fixed number of threads take the items
// in turn, so a pass over hundreds of tasks does not cost a thread per task.
#pragma once

#include <cstddef>
#include <functional>

namespace vivodareze::services::syncworker {

// Calls fn(i) for every i in [0, n) on at most `workers` threads (the caller's
// among them) and returns when every call has returned. When a thread cannot
// be made, the threads that exist take its share.
void ForEachBounded(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace vivodareze::services::syncworker
