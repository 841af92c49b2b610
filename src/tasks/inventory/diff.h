// The comparison of one database as the source announced it (remote) with
// the same database on the target (local): which collections to add, change,
// leave alone, remove or re-create, and which views to add, change or remove.
// Pure functions; they fail only on malformed index or view definitions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/sorveldb/inventory/inventory.h"
#include "platform/runtime/error.h"

namespace vivodareze::tasks::inventory {

// A collection on both sides that needs work in place.
struct diffCollection {
  dbsync::InventoryCollection remote;
  dbsync::InventoryCollection local;
  std::vector<dbsync::InventoryIndex> idxAdded;
  std::vector<dbsync::InventoryIndex> idxRemoved;
  // Names of the differing properties (those of the inventory's comparisons).
  std::vector<std::string> changes;
};

// A view on both sides whose definitions differ.
struct diffView {
  dbsync::InventoryView remote;
  dbsync::InventoryView local;
};

struct DatabaseDiff {
  // Remote definitions of collections the target lacks.
  std::vector<dbsync::InventoryCollection> added;
  // Remote definitions of collections to drop and make again, each listed
  // once; a collection listed here is not in `added`.
  std::vector<dbsync::InventoryCollection> recreate;
  // Remote name to the reason of its re-creation.
  std::map<std::string, std::string> reasons;
  // Remote name to the work on the collection (no fixed order).
  std::map<std::string, diffCollection> changed;
  // Remote name to the remote definition (no fixed order).
  std::map<std::string, dbsync::InventoryCollection> unchanged;
  // Local definitions of target collections the source lacks.
  std::vector<dbsync::InventoryCollection> removed;
};

struct ViewDiff {
  std::vector<dbsync::InventoryView> added;    // remote definitions
  std::vector<dbsync::InventoryView> removed;  // local definitions
  std::vector<diffView> changed;
};

struct CollectionDiff {
  std::vector<std::string> changes;
  std::vector<dbsync::InventoryIndex> idxAdded;
  std::vector<dbsync::InventoryIndex> idxRemoved;
};

Result<DatabaseDiff> getDatabaseDiff(const dbsync::DatabaseInventory& remote, const dbsync::DatabaseInventory& local);
Result<CollectionDiff> diffInventoryCollection(const dbsync::InventoryCollection& remote,
                                               const dbsync::InventoryCollection& local);
Result<ViewDiff> diffDatabaseInventoryForViews(const dbsync::DatabaseInventory& remote,
                                               const dbsync::DatabaseInventory& local);

}  // namespace vivodareze::tasks::inventory
