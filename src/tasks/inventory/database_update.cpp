// Applying one announced database to the target, and dropping the target
// databases the source no longer has.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/system_collections.h"
#include "pkg/trigger/wait.h"
#include "quorvex/v2/sorveldb/client.h"
#include "tasks/inventory/receive_inventory.h"

namespace vivodareze::tasks::inventory {
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

namespace {

// The reason a target collection is dropped when the source lacks it.
constexpr std::string_view kMissingOnSource = "does not exist on the source data center";

// The logger passed in already carries the database name, so the messages about skipped
// collections end up with database, collection and system flag together.
log::Logger CollectionLogger(const log::Logger& log, const sorveldb::InventoryCollection& c) {
  return log.With().Str("col", c.Parameters.Name).Bool("isSystem", c.Parameters.IsSystem).Logger();
}

// The list is taken by value, so the diff's own list keeps its order and can be sorted again by
// another rule, as applyDiff does with diff.recreate. The function given must be a strict
// ordering, as std::sort requires, and entries it ranks equal may come out in either order.
std::vector<sorveldb::InventoryCollection> Sorted(std::vector<sorveldb::InventoryCollection> list,
                                                bool (*less)(const sorveldb::InventoryCollection&,
                                                             const sorveldb::InventoryCollection&)) {
  std::sort(list.begin(), list.end(), less);
  return list;
}

std::vector<sorveldb::InventoryView> SortedViews(std::vector<sorveldb::InventoryView> list) {
  std::sort(list.begin(), list.end(), sorveldb::ViewOrderLess);
  return list;
}

}  // namespace

// Clamps the factor to the limits the target cluster reports, asking the server on each call. With
// limits 1 and 3, a factor of 0 becomes 1, 5 becomes 3 and 2 stays as it is. If the options can't
// be read there is no fallback value, and the caller gives up before creating the database.
Result<int64_t> receiveInventory::adjustReplicationFactorToAllowedRange(const Context& ctx, int64_t factor) {
  auto [options, err] = cluster_->Client()->GetServerOptions(ctx);
  if (err) return Failure(Wrap(err, "get ServerOptions failed"));
  if (factor < options.ClusterMinReplicationFactor) return options.ClusterMinReplicationFactor;
  if (factor > options.ClusterMaxReplicationFactor) return options.ClusterMaxReplicationFactor;
  return factor;
}

// Brings one database in line with its announcement: open or create it, read its inventory,
// compute both diffs, then hand them to applyDiff. Both diffs are complete before any collection
// or view is touched, so a malformed definition fails the update while the collections are still
// as they were.
Result<void> receiveInventory::updateDatabase(const Context& ctx, const DatabaseInventory& entry) {
  const std::string& name = entry.Name;
  log::Logger log = log_.With().Str("db", name).Logger();
  auto v2client = cluster_->Client()->ClientV2();
  auto db = v2client->Database(ctx, name);
  // Only a "not found" answer leads to creation. Any other error fails the update, because it does
  // not show that the database is absent.
  if (!db && sorveldb::IsNotFound(db.error())) {
    const v2::DatabaseInfo& info = entry.Inventory.Info;
    // A factor that can't be parsed counts as 0 and then goes through the same clamping as a
    // number, so with a minimum of 1 the database is created with 1.
    int64_t factor = v2::ParseReplicationFactor(info.ReplicationFactor).value_or(0);
    auto adjusted = adjustReplicationFactorToAllowedRange(ctx, factor);
    if (!adjusted) {
      return Failure(track(log, adjusted.error(), fmt::format("failed to adjust replication factor for target DB {}", name)));
    }
    if (*adjusted != factor) {
      log.Info().Msgf("Adjusted replication factor for DB {}: was {}, became {}", name, factor, *adjusted);
    }
    v2::CreateDatabaseOptions options;
    options.Options.ReplicationFactor = v2::ReplicationFactorJSON(*adjusted);
    options.Options.WriteConcern = info.WriteConcern;
    options.Options.Sharding = info.Sharding;
    db = v2client->CreateDatabase(ctx, name, &options);
    if (!db) return Failure(track(log, db.error(), fmt::format("failed to create database: {}", name)));
    log.Info().Msg("database created");
    // The new database's system collections appear in the target's
    // inventory a moment later.
    trigger::WaitWithContext(ctx, seconds(1));
  } else if (!db) {
    return Failure(track(log, db.error(), fmt::format("failed open database: {}", name)));
  } else {
    log.Debug().Msg("database already exists");
  }

  // Read after the possible creation, so that collections the new database came with are compared
  // rather than listed as additions.
  auto local = cluster_->GetDatabaseInventory(ctx, name);
  if (!local) return Failure(track(log, local.error(), fmt::format("failed to get local inventory for database: {}", name)));
  auto diff = getDatabaseDiff(entry.Inventory, *local);
  if (!diff) return Failure(track(log, diff.error(), fmt::format("failed to build database diff for database: {}", name)));
  auto views = diffDatabaseInventoryForViews(entry.Inventory, *local);
  if (!views) {
    return Failure(track(log, views.error(), fmt::format("failed to build database diff for database views: {}", name)));
  }
  if (!diff->added.empty() || !diff->changed.empty() || !diff->recreate.empty() || !diff->removed.empty() ||
      !diff->unchanged.empty()) {
    log.Debug()
        .Int("added", static_cast<int64_t>(diff->added.size()))
        .Int("changed", static_cast<int64_t>(diff->changed.size()))
        .Int("recreated", static_cast<int64_t>(diff->recreate.size()))
        .Int("removed", static_cast<int64_t>(diff->removed.size()))
        .Int("unchanged", static_cast<int64_t>(diff->unchanged.size()))
        .Msg("database's collections changes");
  }
  if (!views->added.empty() || !views->changed.empty() || !views->removed.empty()) {
    log.Debug()
        .Int("added", static_cast<int64_t>(views->added.size()))
        .Int("changed", static_cast<int64_t>(views->changed.size()))
        .Int("removed", static_cast<int64_t>(views->removed.size()))
        .Msg("database's views changes");
  }
  return applyDiff(ctx, log, **db, *diff, *views);
}

// Applies the diff in a fixed order: shards of unchanged collections, added collections, changed
// ones, views, removals, and re-creations last. The first error ends the pass, and the steps done
// before it stay done. Collections that are not ready are passed over without an error, so success
// does not mean that the whole diff was applied.
Result<void> receiveInventory::applyDiff(const Context& ctx, const log::Logger& log, v2::Database& db,
                                         const DatabaseDiff& diff, const ViewDiff& views) {
  for (const auto& [name, c] : diff.unchanged) {
    if (!c.IsReady) {
      CollectionLogger(log, c).Debug().Msg("Remote collection is not yet ready, ignoring unchanged collection for now");
      continue;
    }
    // An unchanged collection needs no change to its definition, but its shards may still have to
    // be set synchronizing, which is why this list is walked at all.
    if (!sorveldb::MustSynchronizeShards(c)) continue;
    if (auto r = ensureSynchronizingShards(ctx, db.Name(), c); !r) {
      return Failure(Wrap(r.error(), "ensureSynchronizingShards failed"));
    }
  }
  // A follower names its prototype in DistributeShardsLike, so the order of creation matters. The
  // diff's lists follow the inventories' order and need sorting first.
  for (const auto& c : Sorted(diff.added, sorveldb::AdditionOrderLess)) {
    if (!c.IsReady) {
      CollectionLogger(log, c).Debug().Msg("Remote collection is not yet ready, ignoring addition for now");
      continue;
    }
    if (auto r = addCollection(ctx, db, c); !r) {
      return Failure(Wrapf(r.error(), "failed to add collection {}", c.Parameters.Name));
    }
  }
  for (const auto& [name, d] : diff.changed) {
    if (!d.remote.IsReady) {
      CollectionLogger(log, d.remote).Debug().Msg("Remote collection is not yet ready, ignoring update for now");
      continue;
    }
    if (auto r = updateCollection(ctx, db, d); !r) return Failure(Wrap(r.error(), "failed to update collection"));
  }
  // Views come after the added and changed collections because a view definition can refer to
  // collections and their indexes.
  for (const auto& v : SortedViews(views.added)) {
    if (auto r = addView(ctx, db, v); !r) {
      return Failure(Wrapf(r.error(), "failed to add view '{}'", v.object().ToJSON()));
    }
  }
  // The source's definition alone is applied. The target's old one serves the error message, where
  // the doubled braces print as single ones around the pair.
  for (const auto& v : views.changed) {
    if (auto r = updateView(ctx, db, v.remote); !r) {
      return Failure(
          Wrapf(r.error(), "failed to update view '{{{} {}}}'", v.remote.object().ToJSON(), v.local.object().ToJSON()));
    }
  }
  // Dropped before the collections below, so that an obsolete view is gone before a collection it
  // may refer to.
  for (const auto& v : SortedViews(views.removed)) {
    if (auto r = removeView(ctx, db, v); !r) {
      return Failure(Wrapf(r.error(), "failed to remove view '{}'", v.object().ToJSON()));
    }
  }
  for (const auto& c : Sorted(diff.removed, sorveldb::RemovalOrderLess)) {
    if (!c.IsReady) {
      CollectionLogger(log, c).Debug().Msg("Remote collection is not yet ready, ignoring removal for now");
      continue;
    }
    if (auto r = removeCollection(ctx, db, std::string(kMissingOnSource), c.Parameters); !r) {
      return Failure(Wrap(r.error(), "collection should have been removed, reason=\"does not exist locally\""));
    }
  }
  // Every drop happens before the first creation of the loop that follows, so no follower of the
  // old prototype is left when the new one is made. A collection that is new on the target but
  // follows a re-created prototype was made by the additions above, and is dropped here and made
  // again.
  for (const auto& c : Sorted(diff.recreate, sorveldb::RemovalOrderLess)) {
    // These are the source's definitions, and the creation loop tests the same flag on the same
    // entries. A collection that is not ready is therefore neither dropped nor created, instead of
    // being dropped and left missing.
    if (!c.IsReady) {
      CollectionLogger(log, c).Debug().Msg("Remote collection is not yet ready, ignoring removal for now");
      continue;
    }
    // The reason goes both to removeCollection and into the error, for example: immutable property
    // "NumberOfShards" has changed from 3 to 2.
    auto it = diff.reasons.find(c.Parameters.Name);
    std::string reason = it == diff.reasons.end() ? "need to recreate" : it->second;
    if (auto r = removeCollection(ctx, db, reason, c.Parameters); !r) {
      return Failure(Wrapf(r.error(), "collection should have been removed, reason=\"{}\"", reason));
    }
  }
  for (const auto& c : Sorted(diff.recreate, sorveldb::AdditionOrderLess)) {
    if (!c.IsReady) {
      CollectionLogger(log, c).Debug().Msg("Remote collection is not yet ready, ignoring addition for now");
      continue;
    }
    if (auto r = addCollection(ctx, db, c); !r) return Failure(Wrap(r.error(), "failed to add collection"));
  }
  return Ok();
}

// Drops each target database whose name was not announced. No name is exempt here, so the caller
// must announce every database that is to stay, including "_system". The announced inventories are
// not looked at. The first failure stops the walk, and databases dropped before it stay dropped.
Result<void> receiveInventory::removeObsoleteDatabases(const Context& ctx,
                                                       const std::vector<DatabaseInventory>& announced) {
  auto dbs = cluster_->Client()->ClientV2()->Databases(ctx);
  if (!dbs) return Failure(track(log_, dbs.error(), "Failed to fetch local databases"));
  std::set<std::string> names;
  for (const auto& entry : announced) names.insert(entry.Name);
  for (const auto& db : *dbs) {
    const std::string& name = db->Name();
    if (names.contains(name)) continue;
    log::Logger log = log_.With().Str("db", name).Logger();
    auto inventory = cluster_->GetDatabaseInventory(ctx, name);
    if (!inventory) return Failure(track(log, inventory.error(), fmt::format("Failed to get database inventory: {}", name)));
    if (auto r = removeObsoleteDatabase(ctx, name, *inventory); !r) {
      return Failure(Wrapf(r.error(), "Failed to remove database: {}", name));
    }
  }
  return Ok();
}

// Cancels the synchronization of every shard first and drops the database only if that succeeded,
// so a refused cancellation leaves the database in place.
Result<void> receiveInventory::removeObsoleteDatabase(const Context& ctx, const std::string& name,
                                                      const sorveldb::DatabaseInventory& inventory) {
  log::Logger log = log_.With().Str("db", name).Logger();
  std::vector<ShardRef> shards;
  for (const auto& c : inventory.Collections) {
    const auto& p = c.Parameters;
    log.With()
        .Str("col", p.Name)
        .Int("numberOfShards", p.NumberOfShards)
        .Bool("isSystem", p.IsSystem)
        .Str("reason", "obsolete")
        .Logger()
        .Info()
        .Msg("calling master to stop synchronizing shards");
    // Shards are numbered from 0, so a collection "c" with 3 shards adds c/0, c/1 and c/2, and one
    // with 0 shards adds none.
    for (int64_t i = 0; i < p.NumberOfShards; ++i) shards.push_back({p.Name, static_cast<int>(i)});
  }
  if (auto r = cancelShards(ctx, log, name, shards); !r) {
    return Failure(Wrapf(r.error(), "failed to cancel shards synchronization: {}", name));
  }
  log.Info().Msg("Removing obsolete database");
  auto db = cluster_->Client()->ClientV2()->Database(ctx, name);
  if (!db) {
    // A database that vanished in the meantime is the wanted outcome. Other errors on opening are
    // tracked and logged, and the function still returns success, so the caller goes on to the
    // next database.
    if (sorveldb::IsNotFound(db.error())) {
      log.Debug().Msg("database already gone");
    } else {
      coordinatorStatus_.Track(log, db.error());
      log.Debug().Err(db.error()).Msg("Failed to open database");
    }
    return Ok();
  }
  // The database can also disappear between the opening and the drop, so "not found" counts as
  // success here too.
  if (auto r = (*db)->Remove(ctx); !r && !sorveldb::IsNotFound(r.error())) {
    return Failure(track(log, r.error(), fmt::format("Failed to remove database: {}", name)));
  }
  return Ok();
}

}  // namespace vivodareze::tasks::inventory
