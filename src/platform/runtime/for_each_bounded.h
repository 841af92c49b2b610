// Bounded parallel work over a list: a fixed number of threads take the items
// in turn, so a pass over hundreds of databases, agents or shard tasks does
// not cost a thread per item.
#pragma once

#include <cstddef>
#include <functional>

namespace vivodareze {

// Calls fn(i) for every i in [0, n) on at most `workers` threads (the caller's
// among them) and returns when every call has returned. When a thread cannot
// be made (the system's limit), the threads that exist take its share, the
// caller's at least: nothing is thrown and no item is skipped. fn must not
// throw.
void ForEachBounded(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace vivodareze
