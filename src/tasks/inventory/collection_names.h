// How the synchronization treats collections by their names and flags.
//
// - automatic: a hidden collection the database keeps for a sharded graph
//   (flagged as such, or named "_local_...", "_to_...", "_from_..."); the
//   database makes and drops it itself, so the task never does;
// - mapped: the source's "_jobs" and "_queues", kept on the target as
//   "_jobsbackup" and "_queuesbackup" while a synchronization comes in;
//   every call on the target's collection uses the mapped name, every request
//   to the masters the source name;
// - backup-named: a target name of that table; never created or changed from
//   a source collection of that name.
#pragma once

#include <string>
#include <string_view>

#include "pkg/sorveldb/inventory.h"

namespace vivodareze::tasks::inventory {

bool IsAutomatic(const sorveldb::CollectionParameters& parameters);
bool IsMapped(std::string_view name);
bool IsBackupName(std::string_view name);
// The name the target uses for a source collection.
std::string TargetCollectionName(std::string_view source_name);
// The source name of a target collection (the name itself unless it is a
// backup name).
std::string SourceCollectionName(std::string_view target_name);
// "_graphs", mapped and backup-named collections are never dropped.
bool IsProtectedFromRemoval(std::string_view name);
// The name the target uses for a source view.
std::string TargetViewName(std::string_view source_name);

}  // namespace vivodareze::tasks::inventory
