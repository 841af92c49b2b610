// The result of a synchronization check: one entry per database, collection
// (its shards and its indexes) and view that took part, and its reduction to
// a bit set of what is not in sync.
//
// The tree is written by the check's tasks through the recording operations
// below, each under the tree's lock, and read (AllInSync, printing) only after
// the check has returned.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::client::synccheck {

// A bit set of what is not in sync; it is also the exit status of
// `check sync`, so the values are fixed.
using FlagNotInSync = int;
inline constexpr FlagNotInSync kShardsNotInSync = 1;
inline constexpr FlagNotInSync kIndexesNotInSync = 2;
inline constexpr FlagNotInSync kViewsNotInSync = 4;

// "everything is in-sync" for 0; else the parts of the set bits joined by
// ", "; "unknown error <n>" when none of the three bits is set.
std::string GetMessage(FlagNotInSync flags);

// One comparison: whether every data center answered the same checksum, the
// checksums as answered (or why nothing could be compared), and how long the
// request took (zero when it failed or was not made).
struct ShardSyncStatus {
  bool InSync = false;
  std::string Message;
  Duration Delay{};
  friend bool operator==(const ShardSyncStatus&, const ShardSyncStatus&) = default;
};
using IndexSyncStatus = ShardSyncStatus;
using ViewSyncStatus = ShardSyncStatus;

struct CollectionSyncStatus {
  std::map<int, ShardSyncStatus> Shards;
  IndexSyncStatus Indexes;
  // Not empty when the collection cannot be compared.
  std::string Error;
  friend bool operator==(const CollectionSyncStatus&, const CollectionSyncStatus&) = default;
};

struct DatabaseSyncStatus {
  std::map<std::string, CollectionSyncStatus> Collections;
  std::map<std::string, ViewSyncStatus> Views;
  // Not empty when the database cannot be compared.
  std::string Error;
  friend bool operator==(const DatabaseSyncStatus&, const DatabaseSyncStatus&) = default;
};

class DCSyncStatus {
 public:
  DCSyncStatus() = default;
  DCSyncStatus(const DCSyncStatus& other) : Databases(other.Databases) {}
  DCSyncStatus& operator=(const DCSyncStatus& other) {
    Databases = other.Databases;
    return *this;
  }

  std::map<std::string, DatabaseSyncStatus> Databases;

  // The bits of everything not in sync, or the error text of the first (in
  // name order) database or collection that could not be compared.
  Result<FlagNotInSync> AllInSync() const;

  // Recording, each under the lock. A shard's entry replaces an earlier one;
  // a view's entry is kept when there is one already; a collection is
  // changed through `update` on a copy (nothing happens without an update).
  void setShardStatus(const std::string& database, const std::string& collection, int shard_index, bool in_sync,
                      Duration delay, const std::string& message);
  void setDBError(const std::string& database, const std::string& text);
  void setCollection(const std::string& database, const std::string& collection,
                     const std::function<void(CollectionSyncStatus&)>& update);
  void ensureView(const std::string& database, const std::string& view, bool in_sync, Duration delay,
                  const std::string& message);

 private:
  // Both need mutex_ held.
  DatabaseSyncStatus& ensureDB(const std::string& database);
  CollectionSyncStatus& ensureCollection(const std::string& database, const std::string& collection);

  std::mutex mutex_;
};

}  // namespace vivodareze::client::synccheck
