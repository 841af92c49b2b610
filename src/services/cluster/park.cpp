/*
 * Waits on three cases at once and translates the one that ended the wait into a trigger::Action.
 */
#include "services/cluster/park.h"

namespace vivodareze::services::cluster {

trigger::Action Park(GaugedLoop& loop, const Context& ctx, Duration delay, trigger::Trigger* wake) {
  ContextCase done(ctx);
  TimerCase timer(ctx.clock(), delay);
  // Without a trigger, a never-firing event keeps the slot filled, so the indices below stay
  // valid.
  EventCase woken(wake ? wake->Done() : Event::Never());
  switch (loop.Park({&done, &woken, &timer})) {
    case 0:
      timer.Stop();
      return trigger::Action::ContextDone;
    case 1:
      timer.Stop();
      return trigger::Action::Triggered;
    default:
      return trigger::Action::Expired;
  }
}

}  // namespace vivodareze::services::cluster
