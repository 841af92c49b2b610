/*
 * Decides whether a shard, target, status or task passes the lists given on the command line. Two
 * matchers, one for texts and one for shard numbers, apply the list rule, and the option records
 * require all their matches to hold. Each record registers its base's flags before its own. The
 * flags write through pointers to the lists, so a record must stay in place while they are parsed.
 */
#include "cmd/vivodareze/get_filter.h"

namespace vivodareze::cmd::vivodareze {

bool MatchText(const std::vector<std::string>& list, std::string_view value) {
  bool has_inclusion = false;
  for (const std::string& entry : list) {
    if (!entry.empty() && entry[0] == '-') {
      // For a lone "-" the rest is empty, so the entry excludes just the empty value.
      if (std::string_view(entry).substr(1) == value) return false;
    } else {
      if (entry == value) return true;
      has_inclusion = true;
    }
  }
  return !has_inclusion;
}

// The sign takes the place of the dash. Without the test for a positive index, the lowest entry
// would match an index of the same value, since both become 2^63 as unsigned.
bool MatchShardIndex(const std::vector<int64_t>& list, int64_t index) {
  bool has_inclusion = false;
  for (int64_t entry : list) {
    if (entry >= 0) {
      if (entry == index) return true;
      has_inclusion = true;
    } else if (index > 0 && static_cast<uint64_t>(index) == 0 - static_cast<uint64_t>(entry)) {
      // Negated as unsigned: the lowest entry names 2^63, which no index is.
      return false;
    }
  }
  return !has_inclusion;
}

void filterShardOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  flags.StringList("database", &Database, {}, "Filter on database");
  flags.StringList("collection", &Collection, {}, "Filter on collection");
  flags.Int64List("shard", &Shard, {}, "Filter on shard");
}

bool filterShardOptions::IncludeShard(std::string_view database, std::string_view collection, int64_t index) const {
  return IncludeDatabase(database) && IncludeCollection(collection) && IncludeShardIndex(index);
}

void filterOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  filterShardOptions::ConfigureFlags(flags);
  flags.StringList("target", &Target, {}, "Filter on target");
}

void filterStatusOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  filterOptions::ConfigureFlags(flags);
  flags.StringList("status", &Status, {}, "Filter on status");
}

// This overload hides the base's three-argument one, which is why the call below names its class.
bool filterStatusOptions::IncludeShard(std::string_view database, std::string_view collection, int64_t index,
                                       std::string_view status) const {
  return filterShardOptions::IncludeShard(database, collection, index) && MatchText(Status, status);
}

void filterTaskOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  filterOptions::ConfigureFlags(flags);
  flags.StringList("type", &Type, {}, "Filter on type");
}

// A task without a database is matched as the empty text, so any database inclusion other than ""
// hides it, while exclusions such as "-db1" let it through.
bool filterTaskOptions::IncludeTask(const client::TaskInfo& task) const {
  const tasks::TaskData& t = task.Task;
  return filterShardOptions::IncludeShard(t.Database, t.Collection, t.ShardIndex) && IncludeTarget(t.TargetID) &&
         MatchText(Type, t.Type.value);
}

}  // namespace vivodareze::cmd::vivodareze
