/*
 * Registers the counter on the first call and hands out that same object afterwards; the local
 * static initialises once even when threads race.
 */
#include "tasks/statemachine/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::tasks::statemachine {

prom::Counter& InefficientMessagesCounter() {
  static auto c = metrics::MustRegisterCounter(
      "worker", "inefficient_messages",
      "A quantity of messages which are to big to send with one round. Such kind of messages requires more "
      "allocations");
  return *c;
}

}  // namespace vivodareze::tasks::statemachine
