// Runs a list of functions in parallel, at most a given number at a time.
#pragma once

#include <functional>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::throttle {

class Throttle {
 public:
  // At most `threads` functions run at the same time (at least 1).
  explicit Throttle(int threads) : threads_(threads) {}

  void Add(std::function<Result<void>()> f) { functions_.push_back(std::move(f)); }

  // Runs every function, whatever the others return, and answers the errors
  // of those that failed in the order in which they finished (empty when none
  // failed). Running twice runs every function twice.
  std::vector<Error> Run() const;

 private:
  int threads_;
  std::vector<std::function<Result<void>()>> functions_;
};

}  // namespace vivodareze::throttle
