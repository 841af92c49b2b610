// The sequence counters of the shard protocol: every queue message carries
// its publisher's running number, from 1; each side keeps the last one it
// took from its peer and judges the next one against it.
#pragma once

#include <cstdint>

namespace vivodareze::tasks::shard {

enum class CounterVerdict {
  kTake,       // the next one, or nothing was taken yet (last is 0)
  kDuplicate,  // not above the last one: delivered again, dropped
  kFuture,     // more than one above the last one: messages were lost
};

CounterVerdict CheckCounter(int64_t last, int64_t counter);

}  // namespace vivodareze::tasks::shard
