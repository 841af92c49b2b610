// Calls made a little later without a thread while they wait: each waits as
// a timer on the clock and runs as a job on the executor. Destruction drops
// the calls still waiting and waits for those that run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::services::syncmaster {

class DelayedCalls {
 public:
  explicit DelayedCalls(Clock& clock, Executor& executor = Executor::Shared());
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Runs fn as a job of the executor once d has passed on the clock (an
  // executor without a thread to spare takes it a little later).
  void After(Duration d, std::function<void()> fn);
  // Calls made from now on count as loops of the gauge (tests'), from After
  // on until fn has returned; null: none.
  void SetGauge(LoopGauge* gauge);

 private:
  Executor& executor_;
  CancelContext lifetime_;
  std::mutex mu_;
  std::condition_variable ended_;
  LoopGauge* gauge_ = nullptr;
  size_t pending_ = 0;  // calls whose job has not ended
};

}  // namespace vivodareze::services::syncmaster
