// Work over a short list whose items all run at once (calls to several
// servers of which the first answer wins), on the threads of an executor, so
// that repeated calls reuse threads rather than make a thread per item.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/runtime/executor.h"

namespace vivodareze {

// Calls fn(i) for every i in [0, n) and returns when every call has
// returned. Items go to the executor's threads; the caller takes the first,
// and then every item no pool thread has started yet (the executor is busy
// or could not make a thread), so nothing waits behind a full pool and
// nothing is thrown. fn must not throw.
void ForEachOn(Executor& executor, size_t n, const std::function<void(size_t)>& fn);

}  // namespace vivodareze
