// Starting a loop on a task group so that the gauge of the group's context
// (tests') counts it from the call on, not from the moment its thread runs:
// the starter may park right after, and a test must not see every loop parked
// while this one has not joined yet.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/task_group.h"

namespace vivodareze {

// The loop as the group runs it: under its start's membership.
inline std::function<Result<void>(const Context&)> CountedFromStart(
    TaskGroup& group, std::function<Result<void>(const Context&)> loop) {
  return [start = std::make_shared<LoopStart>(group.context()), loop = std::move(loop)](const Context& c) {
    return loop(start->Pass(c));
  };
}

inline void GoLoop(TaskGroup& group, std::function<Result<void>(const Context&)> loop) {
  group.Go(CountedFromStart(group, std::move(loop)));
}

// The same on a thread of `stack_bytes` (a loop that only waits).
inline void GoLoop(TaskGroup& group, size_t stack_bytes, std::function<Result<void>(const Context&)> loop) {
  group.Go(stack_bytes, CountedFromStart(group, std::move(loop)));
}

}  // namespace vivodareze
