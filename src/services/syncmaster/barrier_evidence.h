// From when on a shard's "in sync" counts for the barrier of the incoming
// synchronization.
//
// A receiver's in-sync flag is what its last batch said; set under an
// earlier barrier it stays set while the writes made since that barrier was
// lifted are still on their way, so the flag alone would let a new barrier
// report every shard in sync at once. A shard counts only when its receiver
// dates its in-sync to a read of the source's log that began after the
// source was read-only for this barrier. That moment is taken on the
// source's clock, from the first barrier status the source gave after the
// barrier was made: the reads are dated by the source's workers, in the
// same data center.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"

namespace vivodareze::services::syncmaster {

// Leeway for the clocks of the source's master and workers: evidence must
// be this much younger than the source's first read-only answer.
inline constexpr Duration kBarrierClockMargin = std::chrono::seconds(1);

class barrierEvidence {
 public:
  // Forgets the moment; called before and after a barrier is made or lifted,
  // so no answer asked for before the change can set it.
  void Reset();
  // The generation an asker passes back to Observe.
  uint64_t Generation();
  // An answer of the source asked for under `generation`: when the source was
  // read-only, its time becomes the moment unless one is set or the
  // generation has passed. Answers the moment (empty: not known yet).
  std::optional<Time> Observe(uint64_t generation, bool readOnly, std::optional<Time> sourceTime);
  // Whether a shard's in-sync dated `inSyncAt` counts after `from`.
  static bool Counts(bool inSync, const std::optional<record::Timestamp>& inSyncAt, const std::optional<Time>& from);

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::optional<Time> from_;
};

}  // namespace vivodareze::services::syncmaster
