// The synchronization barrier: the source data center read-only for this
// target until every shard has caught up.
#pragma once

#include <functional>

#include "client/client_rest.h"
#include "cmd/vivodareze/operator.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::cmd::vivodareze {

// How often the barrier status is asked for.
inline constexpr Duration kBarrierPollInterval = seconds(1);
// How long the source may report itself writable, counted from the first
// such answer after a read-only one.
inline constexpr Duration kNotReadOnlyLimit = seconds(60);

struct [[nodiscard]] InSyncOutcome {
  // Removes the barrier again (printing "Remove synchronization barrier.",
  // under a 60 s time-out of its own, a failure only logged); does nothing
  // when no barrier was created. Set on every path.
  std::function<void()> cancel;
  Error err;
};

// Creates the barrier, then polls its status every second until every shard
// is in sync (at least one in sync, none behind), ctx ends, the source stays
// writable too long, or the masters refuse the credentials (401, 403). Other
// failed polls are retried.
InSyncOutcome CheckIfInSync(const Context& ctx, client::API& c, const Operator& op);

}  // namespace vivodareze::cmd::vivodareze
