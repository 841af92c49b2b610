// The wait of a long-poll on the emulator's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze::emulator {

// Waits, with `lock` held on entry and on return, until `ready()` holds, the
// request's context ends, or `d` has passed on `clock` (a test's manual clock
// ends the wait when it is advanced, not after real time). `cv` is notified
// when ready() may have become true; the end of the context and of the time
// are noticed within a short slice of real time.
template <class Ready>
void WaitOnClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock& clock, Duration d,
                 const Context& ctx, Ready ready) {
  if (ready() || d <= Duration::zero()) return;
  Timer timer(clock, d);
  while (!ready() && !ctx.IsDone() && !timer.Expired().Fired()) {
    cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace vivodareze::emulator
