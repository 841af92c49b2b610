/*
 * Turns the result of a consistency check into text tables for shards, indexes and views. Each
 * table builder walks the databases, collects rows whose cells are split by "|" and hands them to
 * one helper that sorts them, adds the title and header and aligns the columns. Entries in sync
 * are left out unless verbose is set, so a clean result gives an empty string. Nothing is printed
 * here; the caller gets the text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cmd/vivodareze/check.h"
#include "platform/runtime/clock.h"
#include "platform/terminal/columns.h"

namespace vivodareze::cmd::vivodareze {

namespace {

using client::synccheck::DCSyncStatus;

// An empty line and the block, or nothing without rows.
std::string Block(const std::string& title, const std::string& header, std::vector<std::string> rows) {
  if (rows.empty()) return "";
  // Sorted before the title and header go in, so that these stay on top. Rows compare as text:
  // shard 10 comes before shard 2.
  std::sort(rows.begin(), rows.end());
  rows.insert(rows.begin(), {title, header});
  return "\n" + terminal::FormatColumns(rows);
}

const char* InSyncText(bool in_sync) { return in_sync ? "OK" : "DIFFERENT"; }

std::string ShardsTable(const DCSyncStatus& status, bool verbose) {
  std::vector<std::string> rows;
  for (const auto& [db_name, db] : status.Databases) {
    // A database that failed as a whole gets one row with blank cells. The other two tables skip
    // it, so its error is shown once.
    if (!db.Error.empty()) {
      rows.push_back(fmt::format("{} |  |  |  | {} | {}", db_name, "ERROR", db.Error));
      continue;
    }
    for (const auto& [col_name, col] : db.Collections) {
      if (!col.Error.empty()) {
        rows.push_back(fmt::format("{} | {} |  |  | {} | {}", db_name, col_name, "ERROR", col.Error));
        continue;
      }
      for (const auto& [index, shard] : col.Shards) {
        if (shard.InSync && !verbose) continue;
        rows.push_back(fmt::format("{} | {} | {} | {} | {} | {}", db_name, col_name, index,
                                   FormatDuration(shard.Delay), InSyncText(shard.InSync), shard.Message));
      }
    }
  }
  return Block("Shards consistency:", "Database | Collection | Shard | Duration | In Sync | Checksums", std::move(rows));
}

std::string IndexesTable(const DCSyncStatus& status, bool verbose) {
  std::vector<std::string> rows;
  for (const auto& [db_name, db] : status.Databases) {
    if (!db.Error.empty()) continue;
    for (const auto& [col_name, col] : db.Collections) {
      if (!col.Error.empty()) {
        // Shown without verbose too, and in addition to the collection's row in the shards table,
        // because its indexes have no result of their own.
        rows.push_back(fmt::format("{} | {}| {} | {} | {}", db_name, col_name, "", "ERROR", col.Error));
      } else if (!col.Indexes.InSync || verbose) {
        rows.push_back(fmt::format("{} | {}| {} | {} | {}", db_name, col_name, FormatDuration(col.Indexes.Delay),
                                   col.Indexes.InSync ? "OK" : "ERROR", col.Indexes.Message));
      }
    }
  }
  return Block("Indexes consistency:", "Database | Collection | Duration | In Sync | Message", std::move(rows));
}

std::string ViewsTable(const DCSyncStatus& status, bool verbose) {
  std::vector<std::string> rows;
  for (const auto& [db_name, db] : status.Databases) {
    if (!db.Error.empty()) continue;
    for (const auto& [view_name, view] : db.Views) {
      if (view.InSync && !verbose) continue;
      rows.push_back(fmt::format("{} | {} | {} | {} | {}", db_name, view_name, FormatDuration(view.Delay),
                                 InSyncText(view.InSync), view.Message));
    }
  }
  return Block("Views consistency:", "Database | View | Duration | In Sync | Message", std::move(rows));
}

}  // namespace

std::string printSynchronizationStatus(const DCSyncStatus& status, bool verbose) {
  return ShardsTable(status, verbose) + IndexesTable(status, verbose) + ViewsTable(status, verbose);
}

}  // namespace vivodareze::cmd::vivodareze
