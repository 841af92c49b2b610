/*
 * Compares a status with the one last passed to Sent, so callers must call Sent after each status
 * they send.
 */
#include "tasks/shard/status_dedup.h"

namespace vivodareze::tasks::shard {

bool statusDedup::MustSend(const client::SynchronizationStatus& status, Time now) const {
  if (!last_ || !status.IsSame(*last_)) return true;
  return now - lastSent_ >= kStatusResendInterval;
}

void statusDedup::Sent(const client::SynchronizationStatus& status, Time now) {
  last_ = status;
  lastSent_ = now;
}

}  // namespace vivodareze::tasks::shard
