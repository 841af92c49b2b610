// Waiting for the first of a delay, a trigger, a queue and cancellation.
//
// Every wait starts a fresh one-shot timer on the context's clock (none for a
// delay of zero or less, which expires at once), and stops it on every way out
// other than its own expiry, so loops that wait millions of times leave no
// timer behind. When several sources are ready at once, any one may be named.
// On the thread of a gauged loop (tests') the loop counts as parked while it
// waits here (ParkAny).
#pragma once

#include <utility>
#include <variant>

#include "pkg/trigger/trigger.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::trigger {

// What ended a wait.
enum class Action : int {
  ContextDone = 0,  // the context ended
  Triggered = 1,    // the trigger fired, or the queue delivered a value or was closed
  Expired = 2,      // the delay ran out
};

// Waits for the delay or the end of ctx: Expired or ContextDone.
Action WaitWithContext(const Context& ctx, Duration duration);

// Waits for the trigger, the delay or the end of ctx. A pending wake-up ends
// the wait at once with Triggered and is consumed.
Action WaitWithContextAndTrigger(const Context& ctx, Duration duration, Trigger& t);

// Waits for the trigger or the delay only; cancellation is not looked at.
Action WaitWithTrigger(Duration duration, Trigger& t, Clock& clock = RealClock());

// Waits for one receive from ch (a value or its closing), the delay or the
// end of ctx. A received value is taken from the queue.
Action WaitWithContextAndChannel(const Context& ctx, Duration duration, Channel<std::monostate>& ch);

template <class T>
struct ChannelWaitResult {
  Action action;
  T value{};       // the received value; empty unless one was received
  bool ok = true;  // false only when the queue was found closed
};

// Like WaitWithContextAndChannel on a queue of any value type:
//   value received: {Triggered, value, true}; queue closed: {Triggered, {}, false};
//   delay ran out: {Expired, {}, true}; cancellation: {ContextDone, {}, true}.
template <class T>
ChannelWaitResult<T> WaitWithContextAndChannelExt(const Context& ctx, Duration duration, Channel<T>& ch) {
  TimerCase timer(ctx.clock(), duration);
  typename Channel<T>::RecvCase recv(ch);
  ContextCase done(ctx);
  switch (ParkAny({&recv, &timer, &done})) {
    case 0: {
      timer.Stop();
      Received<T> r = recv.Take();
      if (r.status != RecvStatus::kValue) return {Action::Triggered, T{}, false};
      return {Action::Triggered, std::move(*r.value), true};
    }
    case 1:
      return {Action::Expired, T{}, true};
    default:
      timer.Stop();
      return {Action::ContextDone, T{}, true};
  }
}

}  // namespace vivodareze::trigger
