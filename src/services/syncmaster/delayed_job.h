// A pause that holds no thread: a timer on the context's clock and a place
// among the waiters of the context's end. Whichever comes first hands the
// job to the executor, once, telling it which it was:
//
//   RunAfter(ctx, seconds(1), [](bool elapsed) {
//     if (elapsed) wake();  // else the context ended first
//   });
//
// The job always runs, so whoever counts on it (a caller waiting for its
// answer, an owner waiting for its jobs to end) is never left waiting; a
// context that never ends and a clock that never moves are the only way to
// keep it from running.
#pragma once

#include <functional>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/executor.h"

namespace vivodareze::services::syncmaster {

void RunAfter(const Context& ctx, Duration d, std::function<void(bool elapsed)> job,
              Executor& executor = Executor::Shared());

// RunAfter whose pause counts as a loop of the context's gauge (tests'): it
// joins running here, parks while it waits, and runs again from whatever
// ends the wait (inside that call) until the job has returned.
void RunAfterGauged(const Context& ctx, Duration d, std::function<void(bool elapsed)> job,
                    Executor& executor = Executor::Shared());

}  // namespace vivodareze::services::syncmaster
