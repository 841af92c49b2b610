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
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::services::syncmaster {

class DelayedCalls {
 public:
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  // start_thread starts the calls' threads (std::thread when empty; tests
  // hand in one that fails).
  explicit DelayedCalls(Clock& clock, ThreadStarter start_thread = nullptr);
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Runs fn on a new thread once d has passed on the clock. False, and fn
  // dropped, when no thread can be made (the process at its limit of
  // threads): the calls made here are wake-ups of loops that also pass on
  // their own time.
  [[nodiscard]] bool After(Duration d, std::function<void()> fn);
  // Calls made from now on wait as loops of the gauge (tests'), counted from
  // After on; null: none.
  void SetGauge(LoopGauge* gauge);

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const ThreadStarter start_thread_;
  CancelContext lifetime_;
  std::mutex mu_;
  LoopGauge* gauge_ = nullptr;
  std::vector<Call> calls_;
};

}  // namespace vivodareze::services::syncmaster
