// The comparison of one database as the source announced it (remote) with
// the same database on the target (local): which collections to add, change,
// leave alone, remove or re-create, and which views to add, change or remove.
// Pure functions; they fail only on malformed index or view definitions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/error.h"

namespace vivodareze::tasks::inventory {

// A collection on both sides that needs work in place.
struct diffCollection {
  sorveldb::InventoryCollection remote;
  sorveldb::InventoryCollection local;
  std::vector<sorveldb::InventoryIndex> idxAdded;
  std::vector<sorveldb::InventoryIndex> idxRemoved;
  // Names of the differing properties (those of the inventory's comparisons).
  std::vector<std::string> changes;
};

// A view on both sides whose definitions differ.
struct diffView {
  sorveldb::InventoryView remote;
  sorveldb::InventoryView local;
};

struct DatabaseDiff {
  // Remote definitions of collections the target lacks.
  std::vector<sorveldb::InventoryCollection> added;
  // Remote definitions of collections to drop and make again, each listed
  // once; a collection listed here is not in `added`.
  std::vector<sorveldb::InventoryCollection> recreate;
  // Remote name to the reason of its re-creation.
  std::map<std::string, std::string> reasons;
  // Remote name to the work on the collection (no fixed order).
  std::map<std::string, diffCollection> changed;
  // Remote name to the remote definition (no fixed order).
  std::map<std::string, sorveldb::InventoryCollection> unchanged;
  // Local definitions of target collections the source lacks.
  std::vector<sorveldb::InventoryCollection> removed;
};

struct ViewDiff {
  std::vector<sorveldb::InventoryView> added;    // remote definitions
  std::vector<sorveldb::InventoryView> removed;  // local definitions
  std::vector<diffView> changed;
};

struct CollectionDiff {
  std::vector<std::string> changes;
  std::vector<sorveldb::InventoryIndex> idxAdded;
  std::vector<sorveldb::InventoryIndex> idxRemoved;
};

Result<DatabaseDiff> getDatabaseDiff(const sorveldb::DatabaseInventory& remote, const sorveldb::DatabaseInventory& local);
Result<CollectionDiff> diffInventoryCollection(const sorveldb::InventoryCollection& remote,
                                               const sorveldb::InventoryCollection& local);
Result<ViewDiff> diffDatabaseInventoryForViews(const sorveldb::DatabaseInventory& remote,
                                               const sorveldb::DatabaseInventory& local);

}  // namespace vivodareze::tasks::inventory
