// Calls made a little later on threads of their own, which this value owns:
// its destruction cancels the waits that have not ended (those calls are
// dropped) and joins every thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

namespace vivodareze::services::syncmaster {

class DelayedCalls {
 public:
  explicit DelayedCalls(Clock& clock);
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Runs fn on a new thread once d has passed on the clock.
  void After(Duration d, std::function<void()> fn);

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  CancelContext lifetime_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vivodareze::services::syncmaster
