#include "pkg/throttle/throttle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace vivodareze::throttle {

std::vector<Error> Throttle::Run() const {
  std::vector<Error> errors;
  if (functions_.empty()) return errors;
  // As many threads as may run at once, each taking the next function in list
  // order when it is free: the same as one task per function behind a
  // semaphore, without parking a thread per waiting function.
  size_t slots = std::min(static_cast<size_t>(std::max(threads_, 1)), functions_.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < functions_.size(); i = next.fetch_add(1)) {
      Result<void> r = functions_[i]();
      if (!r) {
        std::lock_guard lock(mu);
        errors.push_back(r.error());
      }
    }
  };
  {
    std::vector<std::jthread> runners;
    runners.reserve(slots);
    for (size_t i = 0; i < slots; ++i) runners.emplace_back(work);
  }  // joined here
  return errors;
}

}  // namespace vivodareze::throttle
