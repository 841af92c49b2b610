/*
 * Fills the result tree of a synchronization check and reduces it. The recording operations take
 * the tree's lock, make missing database and collection entries on the way through the two ensure
 * helpers, and store one result each. AllInSync walks the tree without the lock and folds it into
 * a bit set, which GetMessage turns into text.
 */
#include "client/synccheck/status.h"

#include <fmt/format.h>

#include <vector>

namespace vivodareze::client::synccheck {

std::string GetMessage(FlagNotInSync flags) {
  if (flags == 0) return "everything is in-sync";
  std::vector<std::string> parts;
  if (flags & kShardsNotInSync) parts.emplace_back("shards are not in-sync");
  if (flags & kIndexesNotInSync) parts.emplace_back("indexes are not in-sync");
  if (flags & kViewsNotInSync) parts.emplace_back("views are not in-sync");
  // Reached for a nonzero value with none of the known bits, such as 8. For 9 the shard bit
  // supplies a part, and the 8 goes unmentioned.
  if (parts.empty()) return fmt::format("unknown error {}", flags);
  return fmt::format("{}", fmt::join(parts, ", "));
}

Result<FlagNotInSync> DCSyncStatus::AllInSync() const {
  FlagNotInSync flags = 0;
  for (const auto& [db_name, db] : Databases) {
    // An error ends the walk at once and drops the bits gathered so far: the caller gets either an
    // error or bits.
    if (!db.Error.empty()) return Failure(New(db.Error));
    for (const auto& [col_name, col] : db.Collections) {
      if (!col.Error.empty()) return Failure(New(col.Error));
      if (!col.Indexes.InSync) flags |= kIndexesNotInSync;
      for (const auto& [index, shard] : col.Shards) {
        if (!shard.InSync) flags |= kShardsNotInSync;
      }
    }
    for (const auto& [view_name, view] : db.Views) {
      if (!view.InSync) flags |= kViewsNotInSync;
    }
  }
  return flags;
}

DatabaseSyncStatus& DCSyncStatus::ensureDB(const std::string& database) { return Databases[database]; }

CollectionSyncStatus& DCSyncStatus::ensureCollection(const std::string& database, const std::string& collection) {
  return ensureDB(database).Collections[collection];
}

void DCSyncStatus::setShardStatus(const std::string& database, const std::string& collection, int shard_index,
                                  bool in_sync, Duration delay, const std::string& message) {
  std::lock_guard lock(mutex_);
  ensureCollection(database, collection).Shards[shard_index] = ShardSyncStatus{in_sync, message, delay};
}

void DCSyncStatus::setDBError(const std::string& database, const std::string& text) {
  std::lock_guard lock(mutex_);
  ensureDB(database).Error = text;
}

void DCSyncStatus::setCollection(const std::string& database, const std::string& collection,
                                 const std::function<void(CollectionSyncStatus&)>& update) {
  // Has to come before ensureCollection, which would leave behind a default entry whose indexes
  // count as not in sync.
  if (!update) return;
  std::lock_guard lock(mutex_);
  CollectionSyncStatus& entry = ensureCollection(database, collection);
  // Working on a copy keeps an existing entry unchanged if the update throws. The update runs with
  // mutex_ held, and that mutex is not recursive, so it must not call a recording operation of the
  // same tree.
  CollectionSyncStatus copy = entry;
  update(copy);
  entry = std::move(copy);
}

void DCSyncStatus::ensureView(const std::string& database, const std::string& view, bool in_sync, Duration delay,
                              const std::string& message) {
  std::lock_guard lock(mutex_);
  ensureDB(database).Views.try_emplace(view, ViewSyncStatus{in_sync, message, delay});
}

}  // namespace vivodareze::client::synccheck
