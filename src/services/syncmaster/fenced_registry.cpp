#include "services/syncmaster/fenced_registry.h"

namespace vivodareze::services::syncmaster {

Result<void> WriteFenced(const Context& ctx, const KeyChanges& keys, agencykit::agencywrite::AgencyController& agency,
                         agencykit::agencywrite::AgencyMetricsNotifier* notifier, const log::Logger& logger) {
  return agencykit::agencywrite::UpdateAgencyRetry(
      ctx, keys,
      [&](const Context& attempt, const KeyChanges& changes) {
        return agencykit::agencywrite::WriteTransaction(attempt, changes, agency, notifier, logger);
      },
      agencyWriteTimeout);
}

}  // namespace vivodareze::services::syncmaster
