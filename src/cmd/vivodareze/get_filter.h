// The filter flags of `get status`, `get tasks` and `check sync`.
//
// Every list names values to include, or, with a leading "-", values to
// exclude. The first entry that matches decides; when none matches, a value
// is included only when the list holds no inclusion (exclusions only, or an
// empty list). Texts compare byte for byte; shard entries are integers, so
// "-0" is the inclusion 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal_records.h"
#include "pkg/cmd/cli/flags.h"

namespace vivodareze::cmd::vivodareze {

// Whether a text list admits a value.
bool MatchText(const std::vector<std::string>& list, std::string_view value);
// Whether a shard list admits an index.
bool MatchShardIndex(const std::vector<int64_t>& list, int64_t index);

struct filterShardOptions {
  std::vector<std::string> Database;
  std::vector<std::string> Collection;
  std::vector<int64_t> Shard;

  // database, collection, shard.
  void ConfigureFlags(cmd::cli::FlagSet& flags);
  bool IncludeDatabase(std::string_view database) const { return MatchText(Database, database); }
  bool IncludeCollection(std::string_view collection) const { return MatchText(Collection, collection); }
  bool IncludeShardIndex(int64_t index) const { return MatchShardIndex(Shard, index); }
  bool IncludeShard(std::string_view database, std::string_view collection, int64_t index) const;
  // A database, collection or shard entry was given.
  bool IsSet() const { return !Database.empty() || !Collection.empty() || !Shard.empty(); }
};

struct filterOptions : filterShardOptions {
  std::vector<std::string> Target;

  // The shard flags, then target.
  void ConfigureFlags(cmd::cli::FlagSet& flags);
  bool IncludeTarget(std::string_view target) const { return MatchText(Target, target); }
};

struct filterStatusOptions : filterOptions {
  std::vector<std::string> Status;

  // The target flags, then status.
  void ConfigureFlags(cmd::cli::FlagSet& flags);
  // The shard match, then the status match; the target list is not consulted.
  bool IncludeShard(std::string_view database, std::string_view collection, int64_t index,
                    std::string_view status) const;
};

struct filterTaskOptions : filterOptions {
  std::vector<std::string> Type;

  // The target flags, then type.
  void ConfigureFlags(cmd::cli::FlagSet& flags);
  // The shard match on the task's database, collection and index, the target
  // match on its target ID, then the type match.
  bool IncludeTask(const client::TaskInfo& task) const;
};

}  // namespace vivodareze::cmd::vivodareze
