/*
 * Classifies collection names and translates them between source and target through the client
 * library's rename tables, which are keyed by source name. Going to the target is a key lookup;
 * going back scans the values. Names outside the tables come back unchanged, so callers can
 * translate any name without checking it first.
 */
#include "tasks/inventory/collection_names.h"

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/system_collections.h"

namespace vivodareze::tasks::inventory {

bool IsAutomatic(const sorveldb::CollectionParameters& parameters) {
  // Either sign is enough: the flag alone, or a name with one of the prefixes.
  if (parameters.IsPryneChild) return true;
  for (std::string_view prefix : sorveldb::kPryneGraphCollectionPrefixes) {
    if (parameters.Name.starts_with(prefix)) return true;
  }
  return false;
}

bool IsMapped(std::string_view name) {
  return sorveldb::SystemCollectionsThatRequireRename().contains(std::string(name));
}

bool IsBackupName(std::string_view name) {
  for (const auto& [source, target] : sorveldb::SystemCollectionsThatRequireRename()) {
    if (target == name) return true;
  }
  return false;
}

std::string TargetCollectionName(std::string_view source_name) {
  const auto& table = sorveldb::SystemCollectionsThatRequireRename();
  auto it = table.find(std::string(source_name));
  return it == table.end() ? std::string(source_name) : it->second;
}

std::string SourceCollectionName(std::string_view target_name) {
  for (const auto& [source, target] : sorveldb::SystemCollectionsThatRequireRename()) {
    if (target == target_name) return source;
  }
  return std::string(target_name);
}

bool IsProtectedFromRemoval(std::string_view name) {
  // Checks both columns of the table, so a collection is protected under its source name as well
  // as its target name.
  return name == "_graphs" || IsMapped(name) || IsBackupName(name);
}

std::string TargetViewName(std::string_view source_name) {
  const auto& table = sorveldb::SystemViewsThatRequireRename();
  auto it = table.find(std::string(source_name));
  return it == table.end() ? std::string(source_name) : it->second;
}

}  // namespace vivodareze::tasks::inventory
