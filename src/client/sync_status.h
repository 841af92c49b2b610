// The status of a synchronization or of one of its shards, as the masters'
// REST interface names it, and the detail levels of a status query.
#pragma once

#include <string>
#include <vector>

#include "platform/record/fields.h"

namespace vivodareze::client {

// Status of a synchronization or of one shard. The empty text counts as "inactive".
struct SyncStatus : record::TextType {
  using TextType::TextType;

  // The value, or "inactive" when it is empty.
  SyncStatus Normalize() const;
  // The normalised values are equal.
  bool Equals(const SyncStatus& other) const { return Normalize().value == other.Normalize().value; }
  bool IsInactiveOrEmpty() const;
  bool IsInitialSyncOrRunning() const;
  // "initializing", "initial-sync" or "running".
  bool IsActive() const;
  // "shard's status <value>", the value not normalised.
  std::string GetShardStatusMessage() const;
};

inline const SyncStatus SyncStatusInactive{"inactive"};
inline const SyncStatus SyncStatusInitializing{"initializing"};
inline const SyncStatus SyncStatusInitialSync{"initial-sync"};
inline const SyncStatus SyncStatusRunning{"running"};
inline const SyncStatus SyncStatusCancelling{"cancelling"};
inline const SyncStatus SyncStatusFailed{"failed"};

// The six statuses in their display order.
const std::vector<SyncStatus>& ValidSyncStatusValues();

struct GetSyncStatusDetails : record::TextType {
  using TextType::TextType;
  // Exactly "short" or "full".
  bool IsValid() const;
};

inline const GetSyncStatusDetails GetSyncStatusDetailsShort{"short"};
inline const GetSyncStatusDetails GetSyncStatusDetailsFull{"full"};

}  // namespace vivodareze::client
