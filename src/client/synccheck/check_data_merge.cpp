/*
 * Folds the databases of several data centers into one map and then counts what a check has to
 * compare. Add feeds it one data center at a time: create copies the first that has any database,
 * and merge compares each later one with the map in both directions. Differences become texts in
 * err, and the first text set on an entry stays, because entries with an error are skipped from
 * then on. getCheckDataInfo reads the result, so it belongs after the last Add.
 */
#include "client/synccheck/check_data_merge.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "client/synccheck/checker.h"

namespace vivodareze::client::synccheck {

namespace {

std::string MissingDatabase(const std::string& db, const std::string& dc) {
  return fmt::format("database {} does not exist in the {} data center", db, dc);
}

std::string MissingCollection(const std::string& col, const std::string& db, const std::string& dc) {
  return fmt::format("collection {} in database {} does not exist in the {} data center", col, db, dc);
}

}  // namespace

void checkDataMerge::Add(const std::map<std::string, DataCenterDatabaseResponse>& dbs, const std::string& id) {
  // An empty map means that no reference has been found yet. A data center without databases is
  // therefore passed over before that point, but afterwards it marks each error-free database as
  // missing.
  if (databases.empty()) {
    create(dbs, id);
  } else {
    merge(dbs, id);
  }
}

void checkDataMerge::create(const std::map<std::string, DataCenterDatabaseResponse>& dbs, const std::string& id) {
  std::map<std::string, checkDatabaseMerge> created;
  for (const auto& [name, db] : dbs) {
    checkDatabaseMerge& entry = created[name];
    entry.databaseID = db.DatabaseID;
    // The entry is kept with its error but without contents, so a later data center does not
    // report this database as missing from the reference.
    if (!db.Err.empty()) {
      entry.err = db.Err;
      continue;
    }
    for (const auto& [col_name, col] : db.Collections) {
      checkCollectionMerge& c = entry.collections[col_name];
      c.collectionID = col.CollectionID;
      for (const auto& [index, shard] : col.Shards) c.shards[index].shardIDs.push_back(shard.ID);
    }
    for (const auto& [view, unused] : db.Views) entry.views[view];
  }
  // A data center without databases cannot be the reference: the next one is
  // tried.
  if (created.empty()) return;
  databases = std::move(created);
  dataCenterID = id;
}

void checkDataMerge::merge(const std::map<std::string, DataCenterDatabaseResponse>& dbs, const std::string& newID) {
  for (const auto& [name, db] : dbs) {
    auto merged = databases.find(name);
    // Only the newcomer has this database, so the text names the reference as the side that lacks
    // it.
    if (merged == databases.end()) {
      checkDatabaseMerge entry;
      entry.databaseID = db.DatabaseID;
      entry.err = MissingDatabase(name, dataCenterID);
      databases.emplace(name, std::move(entry));
    } else if (merged->second.err.empty()) {
      if (!db.Err.empty()) {
        merged->second.err = db.Err;
      } else {
        mergeShards(name, newID, db);
      }
    }
  }
  // The second pass looks the other way, for what the newcomer lacks. Entries added above already
  // carry an error and are skipped.
  for (auto& [name, merged] : databases) {
    if (!merged.err.empty()) continue;
    auto db = dbs.find(name);
    if (db == dbs.end()) {
      merged.err = MissingDatabase(name, newID);
      continue;
    }
    for (auto& [view, v] : merged.views) {
      if (v.err.empty() && !db->second.Views.contains(view)) {
        v.err = fmt::format("view \"{}\" in database \"{}\" does not exist in the \"{}\" data center", view, name,
                            newID);
      }
    }
  }
}

void checkDataMerge::mergeShards(const std::string& dbName, const std::string& newID,
                                 const DataCenterDatabaseResponse& newDB) {
  // merge has already found this name in the map, so the indexing adds no entry.
  checkDatabaseMerge& merged = databases[dbName];
  for (const auto& [col_name, col] : newDB.Collections) {
    if (merged.collections.contains(col_name)) continue;
    checkCollectionMerge entry;
    entry.collectionID = col.CollectionID;
    entry.err = MissingCollection(col_name, dbName, dataCenterID);
    merged.collections.emplace(col_name, std::move(entry));
  }
  for (auto& [col_name, col] : merged.collections) {
    // This also skips the collections just added above, whose text names the reference and must
    // not be overwritten.
    if (!col.err.empty()) continue;
    auto other = newDB.Collections.find(col_name);
    if (other == newDB.Collections.end()) {
      col.err = MissingCollection(col_name, dbName, newID);
    } else if (other->second.Shards.size() != col.shards.size()) {
      col.err = fmt::format("collection {} has different number of shards", col_name);
    } else {
      for (const auto& [index, shard] : other->second.Shards) {
        // Equal counts do not imply equal indexes, so an ID is added only under an index that the
        // reference has.
        auto known = col.shards.find(index);
        if (known != col.shards.end()) known->second.shardIDs.push_back(shard.ID);
      }
    }
  }
}

checkDataInfo checkDataMerge::getCheckDataInfo(const ShardFilter& filter,
                                               const std::vector<ShardSyncInfo>& localShards) const {
  // The set holds views into the strings of localShards, which outlives it, so no names are
  // copied.
  std::set<std::tuple<std::string_view, std::string_view, int64_t>> local;
  for (const ShardSyncInfo& s : localShards) local.emplace(s.Database, s.Collection, s.ShardIndex);
  checkDataInfo info;
  for (const auto& [db_name, db] : databases) {
    // Skipping a database drops its views and collections from the totals too.
    if (!filter.IncludeDatabase(db_name) || !db.err.empty()) continue;
    for (const auto& [view, v] : db.views) {
      if (v.err.empty()) ++info.numViewsTotal;
    }
    for (const auto& [col_name, col] : db.collections) {
      if (!filter.IncludeCollection(col_name) || !col.err.empty()) continue;
      for (const auto& [index, shard] : col.shards) {
        if (!filter.IncludeShardIndex(index)) continue;
        // Counted before the local lookup: with three shards passing and two of them local, the
        // total is 3 and one is listed as missing.
        ++info.numShardsTotal;
        if (!local.contains({db_name, col_name, index})) info.missingShards.push_back(shardInfo{db_name, col_name, index});
      }
    }
  }
  return info;
}

}  // namespace vivodareze::client::synccheck
