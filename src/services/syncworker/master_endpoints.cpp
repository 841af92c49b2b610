// The master-endpoint loop: keeps the master client's endpoint list current,
// quickly after a change and ever more slowly while nothing changes.
#include <algorithm>

#include "pkg/trigger/wait.h"
#include "services/syncworker/sync_worker.h"

namespace vivodareze::services::syncworker {

namespace {

constexpr Duration kMinEndpointsDelay = milliseconds(250);
constexpr Duration kMaxEndpointsDelay = seconds(15);

Duration Slower(Duration d) {
  auto next = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d.count() * 1.5));
  return std::clamp(next, kMinEndpointsDelay, kMaxEndpointsDelay);
}

}  // namespace

Result<void> SyncWorker::runSynchronizeMasterEndpointsLoop(const Context& ctx) {
  log::Logger log = logging::With(ctx, worker_log_).Logger();
  // The last wait; the first one is the shortest.
  Duration delay{};
  for (;;) {
    auto changed = master_client_->SynchronizeMasterEndpoints(ctx);
    if (!changed) {
      log.Debug().Err(changed.error()).Msg("failed to synchronize master endpoints");
      delay = Slower(delay);
    } else if (*changed) {
      log.Info().Strs("endpoints", master_client_->Endpoint()).Msg("Master endpoints changed");
      delay = kMinEndpointsDelay;
    } else {
      delay = Slower(delay);
    }
    if (trigger::WaitWithContext(ctx, delay) == trigger::Action::ContextDone) return Ok();
  }
}

}  // namespace vivodareze::services::syncworker
