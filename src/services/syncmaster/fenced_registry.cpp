/*
 * Joins two agency helpers: the retry helper decides when to try again and supplies each attempt's
 * context and changes, and the lambda turns these into one write transaction.
 */
#include "services/syncmaster/fenced_registry.h"

namespace vivodareze::services::syncmaster {

Result<void> WriteFenced(const Context& ctx, const KeyChanges& keys, sorveldb::AgencyController& agency,
                         sorveldb::AgencyMetricsNotifier* notifier, const log::Logger& logger) {
  return sorveldb::UpdateAgencyRetry(
      ctx, keys,
      [&](const Context& attempt, const KeyChanges& changes) {
        return sorveldb::WriteTransaction(attempt, changes, agency, notifier, logger);
      },
      agencyWriteTimeout);
}

}  // namespace vivodareze::services::syncmaster
