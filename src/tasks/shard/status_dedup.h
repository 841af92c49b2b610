// Which synchronization statuses a shard task passes on to the masters: a
// status that changed, and an unchanged one at least once a minute. A delay
// that moved by no more than 10 % of the one last sent is no change.
#pragma once

#include <optional>

#include "client/internal_records.h"
#include "platform/runtime/clock.h"

namespace vivodareze::tasks::shard {

inline constexpr Duration kStatusResendInterval = std::chrono::seconds(60);

class statusDedup {
 public:
  // Whether the status is to be sent at `now`.
  bool MustSend(const client::SynchronizationStatus& status, Time now) const;
  // Records the status as sent at `now`.
  void Sent(const client::SynchronizationStatus& status, Time now);

 private:
  std::optional<client::SynchronizationStatus> last_;
  Time lastSent_{};
};

}  // namespace vivodareze::tasks::shard
