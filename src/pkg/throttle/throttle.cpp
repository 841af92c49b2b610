#include "pkg/throttle/throttle.h"

#include <algorithm>
#include <mutex>

#include "platform/runtime/catching.h"
#include "platform/runtime/for_each_bounded.h"

namespace vivodareze::throttle {

std::vector<Error> Throttle::Run() const {
  std::vector<Error> errors;
  // As many threads as may run at once (the caller's among them), each
  // taking the next function in list order when it is free: the same as one
  // task per function behind a semaphore, without parking a thread per
  // waiting function. A thread the system refuses leaves its share to the
  // others; nothing is thrown.
  std::mutex mu;
  ForEachBounded(functions_.size(), static_cast<size_t>(std::max(threads_, 1)), [&](size_t i) {
    Result<void> r = Catching("function", functions_[i]);
    if (!r) {
      std::lock_guard lock(mu);
      errors.push_back(r.error());
    }
  });
  return errors;
}

}  // namespace vivodareze::throttle
