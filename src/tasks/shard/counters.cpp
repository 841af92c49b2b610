#include "tasks/shard/counters.h"

namespace vivodareze::tasks::shard {

CounterVerdict CheckCounter(int64_t last, int64_t counter) {
  if (last <= 0) return CounterVerdict::kTake;
  if (counter <= last) return CounterVerdict::kDuplicate;
  if (counter > last + 1) return CounterVerdict::kFuture;
  return CounterVerdict::kTake;
}

}  // namespace vivodareze::tasks::shard
