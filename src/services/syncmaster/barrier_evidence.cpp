/*
 * Keeps, under one mutex, the first time at which the source answered read-only in the current
 * generation. An asker takes Generation before its request and hands it to Observe with the
 * answer; a Reset in between makes that answer stale, and it is ignored.
 */
#include "services/syncmaster/barrier_evidence.h"

namespace vivodareze::services::syncmaster {

void barrierEvidence::Reset() {
  std::lock_guard lock(mu_);
  ++generation_;
  from_.reset();
}

uint64_t barrierEvidence::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<Time> barrierEvidence::Observe(uint64_t generation, bool readOnly, std::optional<Time> sourceTime) {
  std::lock_guard lock(mu_);
  if (generation == generation_ && !from_ && readOnly && sourceTime) from_ = sourceTime;
  return from_;
}

bool barrierEvidence::Counts(bool inSync, const std::optional<record::Timestamp>& inSyncAt,
                             const std::optional<Time>& from) {
  if (!inSync || !inSyncAt || !from) return false;
  // With the margin of 1 s and `from` at 10:00:00, an in-sync dated 10:00:01 counts and one dated
  // 10:00:00.9 does not.
  return inSyncAt->ToTime() >= *from + kBarrierClockMargin;
}

}  // namespace vivodareze::services::syncmaster
