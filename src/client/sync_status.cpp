/*
 * Classifies status and detail-level texts by exact comparison with the named constants.
 */
#include "client/sync_status.h"

namespace vivodareze::client {

// Only the empty text is replaced. An unknown text passes through unchanged, so the result need
// not be a valid status.
SyncStatus SyncStatus::Normalize() const { return value.empty() ? SyncStatusInactive : *this; }

bool SyncStatus::IsInactiveOrEmpty() const { return value.empty() || value == SyncStatusInactive.value; }

bool SyncStatus::IsInitialSyncOrRunning() const {
  return value == SyncStatusInitialSync.value || value == SyncStatusRunning.value;
}

bool SyncStatus::IsActive() const { return value == SyncStatusInitializing.value || IsInitialSyncOrRunning(); }

std::string SyncStatus::GetShardStatusMessage() const { return "shard's status " + value; }

const std::vector<SyncStatus>& ValidSyncStatusValues() {
  // Built once, on the first call, from copies of the constants; later calls return the same
  // vector.
  static const std::vector<SyncStatus> values{SyncStatusInactive,   SyncStatusInitializing, SyncStatusInitialSync,
                                              SyncStatusRunning,    SyncStatusCancelling,   SyncStatusFailed};
  return values;
}

bool GetSyncStatusDetails::IsValid() const {
  return value == GetSyncStatusDetailsShort.value || value == GetSyncStatusDetailsFull.value;
}

}  // namespace vivodareze::client
