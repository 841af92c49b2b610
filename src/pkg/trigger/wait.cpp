/*
 * Each wait builds its timer first, then its other cases, and turns the index ParkAny returns into
 * an Action. The index follows the order of the braced list, so list and branches must change
 * together.
 */
#include "pkg/trigger/wait.h"

#include "platform/runtime/loop_gauge.h"

namespace vivodareze::trigger {

Action WaitWithContext(const Context& ctx, Duration duration) {
  TimerCase timer(ctx.clock(), duration);
  ContextCase done(ctx);
  if (ParkAny({&timer, &done}) == 0) return Action::Expired;
  timer.Stop();
  return Action::ContextDone;
}

Action WaitWithContextAndTrigger(const Context& ctx, Duration duration, Trigger& t) {
  TimerCase timer(ctx.clock(), duration);
  EventCase triggered(t.Done());
  ContextCase done(ctx);
  switch (ParkAny({&triggered, &timer, &done})) {
    case 0:
      timer.Stop();
      return Action::Triggered;
    case 1:
      return Action::Expired;
    default:
      timer.Stop();
      return Action::ContextDone;
  }
}

Action WaitWithTrigger(Duration duration, Trigger& t, Clock& clock) {
  TimerCase timer(clock, duration);
  EventCase triggered(t.Done());
  // The trigger is listed first here, so 1 means the timer, whereas WaitWithContext lists its
  // timer first and tests for 0.
  if (ParkAny({&triggered, &timer}) == 1) return Action::Expired;
  timer.Stop();
  return Action::Triggered;
}

Action WaitWithContextAndChannel(const Context& ctx, Duration duration, Channel<std::monostate>& ch) {
  return WaitWithContextAndChannelExt(ctx, duration, ch).action;
}

}  // namespace vivodareze::trigger
