#include "tasks/inventory/diff.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tasks/inventory/collection_names.h"

namespace vivodareze::tasks::inventory {
namespace {

const sorveldb::InventoryCollection* FindByName(const std::vector<sorveldb::InventoryCollection>& list,
                                              std::string_view name) {
  for (const auto& c : list) {
    if (c.Parameters.Name == name) return &c;
  }
  return nullptr;
}

Result<std::vector<sorveldb::InventoryIndex>> Missing(const std::vector<sorveldb::InventoryIndex>& wanted,
                                                    const sorveldb::InventoryCollection& in) {
  std::vector<sorveldb::InventoryIndex> out;
  for (const auto& index : wanted) {
    auto found = in.FindIndex(index);
    if (!found) return Failure(Wrapf(found.error(), "FindIndex failed for {}", index.object().ToJSON()));
    if (!found->second) out.push_back(index);
  }
  return out;
}

// A collection that follows a prototype marked for re-creation must be made
// again after it. Followers marked on the way qualify their own followers
// later in the walk.
void MarkFollowers(const sorveldb::DatabaseInventory& remote, DatabaseDiff& diff) {
  for (const auto& c : remote.Collections) {
    const std::string& like = c.Parameters.DistributeShardsLike;
    if (like.empty() || !diff.reasons.contains(like)) continue;
    diff.reasons[c.Parameters.Name] = fmt::format(
        "collection must be recreated because it must be distributed like a collection \"{}\", which is marked "
        "for recreation too",
        like);
    diff.recreate.push_back(c);
    diff.changed.erase(c.Parameters.Name);
    diff.unchanged.erase(c.Parameters.Name);
  }
}

// A collection is re-created once per pass: one listed twice (a follower
// with an immutable change of its own) would be dropped twice, which is no
// harm, but created twice, and the second creation fails on the existing
// collection, so the database would never be applied in one pass. A
// collection that is new on the target and follows a re-created prototype
// stays in both lists: it is made with the additions and again, after its
// prototype, with the re-creations.
void RecreateEachOnce(DatabaseDiff& diff) {
  std::set<std::string> seen;
  std::erase_if(diff.recreate, [&](const sorveldb::InventoryCollection& c) {
    return !seen.insert(c.Parameters.Name).second;
  });
}

}  // namespace

Result<CollectionDiff> diffInventoryCollection(const sorveldb::InventoryCollection& remote,
                                               const sorveldb::InventoryCollection& local) {
  CollectionDiff out;
  out.changes = sorveldb::GetMutablePropertiesChanged(remote.Parameters, local.Parameters);
  auto added = Missing(remote.Indexes, local);
  if (!added) return Failure(added.error());
  out.idxAdded = std::move(*added);
  auto removed = Missing(local.Indexes, remote);
  if (!removed) return Failure(removed.error());
  out.idxRemoved = std::move(*removed);
  return out;
}

Result<DatabaseDiff> getDatabaseDiff(const sorveldb::DatabaseInventory& remote, const sorveldb::DatabaseInventory& local) {
  DatabaseDiff diff;
  for (const auto& r : remote.Collections) {
    const std::string& name = r.Parameters.Name;
    const sorveldb::InventoryCollection* l = FindByName(local.Collections, TargetCollectionName(name));
    if (l == nullptr) {
      diff.added.push_back(r);
      continue;
    }
    if (auto change = sorveldb::GetImmutablePropertyChanged(r.Parameters, l->Parameters)) {
      if (IsAutomatic(l->Parameters)) {
        // The database makes these itself; they are never re-created.
        diff.changed[name] = diffCollection{r, *l, {}, {}, {change->Name}};
      } else {
        diff.reasons[name] = fmt::format("immutable property \"{}\" has changed from {} to {}", change->Name,
                                         change->OldValue, change->NewValue);
        diff.recreate.push_back(r);
      }
      continue;
    }
    auto d = diffInventoryCollection(r, *l);
    if (!d) return Failure(d.error());
    if (d->changes.empty() && d->idxAdded.empty() && d->idxRemoved.empty()) {
      diff.unchanged[name] = r;
    } else {
      diff.changed[name] =
          diffCollection{r, *l, std::move(d->idxAdded), std::move(d->idxRemoved), std::move(d->changes)};
    }
  }
  for (const auto& l : local.Collections) {
    if (IsBackupName(l.Parameters.Name)) continue;
    if (FindByName(remote.Collections, l.Parameters.Name) == nullptr) diff.removed.push_back(l);
  }
  if (!diff.reasons.empty()) MarkFollowers(remote, diff);
  RecreateEachOnce(diff);
  return diff;
}

Result<ViewDiff> diffDatabaseInventoryForViews(const sorveldb::DatabaseInventory& remote,
                                               const sorveldb::DatabaseInventory& local) {
  ViewDiff diff;
  for (const auto& r : remote.Views) {
    auto name = r.GetName();
    if (!name) return Failure(name.error());
    auto l = local.ViewByName(TargetViewName(*name));
    if (!l) return Failure(l.error());
    if (!l->has_value()) {
      diff.added.push_back(r);
    } else if (!r.Equal(**l)) {
      diff.changed.push_back(diffView{r, **l});
    }
  }
  for (const auto& l : local.Views) {
    auto name = l.GetName();
    if (!name) return Failure(name.error());
    auto r = remote.ViewByName(*name);
    if (!r) return Failure(r.error());
    if (!r->has_value()) diff.removed.push_back(l);
  }
  return diff;
}

}  // namespace vivodareze::tasks::inventory
