/*
 * Formats the synchronization status as an incoming section, an outgoing section or both, with
 * message details at the end when verbose. FormatStatus gathers the input and the excluded shards
 * into one record that both section builders read. Each builder starts with a summary, whose
 * counts ignore the shard and status filters, and adds a table of single shards only when verbose.
 * Shards of excluded collections come from the "source" data center rather than from the sync
 * info, and are merged into those tables under a status of their own.
 */
#include "cmd/vivodareze/get_status.h"

#include <fmt/format.h>

#include <optional>

#include "cmd/vivodareze/table.h"
#include "cmd/vivodareze/value_texts.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// The pseudo-status of shards of collections left out of synchronization.
constexpr std::string_view kExcluded = "excluded";

// One shard of an excluded collection of the "source" data center.
struct ExcludedShard {
  std::string database;
  std::string collection;
  int64_t index;
};

// Flattens the nested maps of databases, excluded collections and shards into one list. The names
// are copied, so the result does not depend on the source record. Without a source data center the
// list is empty.
std::vector<ExcludedShard> ExcludedShards(const std::optional<client::DataCenterResponse>& source) {
  std::vector<ExcludedShard> out;
  if (!source) return out;
  for (const auto& [db_name, db] : source->Databases) {
    for (const auto& [col_name, col] : db.ExcludedCollections) {
      for (const auto& [index, shard] : col.Shards) out.push_back({db_name, col_name, index});
    }
  }
  return out;
}

// "<status>: <count>" for every status with shards, in display order.
std::vector<std::string> StatusCounts(const std::vector<client::ShardSyncInfo>& shards) {
  std::vector<std::string> details;
  // Going through the valid values sets the order and leaves out those without shards. A shard
  // whose status is not among them is not counted at all.
  for (const client::SyncStatus& status : client::ValidSyncStatusValues()) {
    size_t n = 0;
    for (const auto& s : shards) n += s.Status.value == status.value ? 1 : 0;
    if (n > 0) details.push_back(fmt::format("{}: {}", status.value, n));
  }
  return details;
}

std::string WithDetails(const std::string& status, const std::vector<std::string>& details) {
  if (details.empty()) return status;
  return fmt::format("{} ({})", status, JoinComma(details));
}

struct Sections {
  // Borrowed from the caller of FormatStatus, so this record must not outlive that call.
  const StatusData& data;
  const StatusView& view;
  Time now;
  // Used for the summaries, while the list below feeds the verbose tables.
  int64_t excluded_count;
  std::vector<ExcludedShard> excluded;
};

std::string IncomingSection(const Sections& c) {
  const client::SyncInfo& info = c.data.info;
  std::vector<std::string> details = StatusCounts(info.Shards);
  // With an inactive or empty status the excluded count is left out of the summary.
  if (c.excluded_count > 0 && !info.Status.IsInactiveOrEmpty()) {
    details.push_back(fmt::format("{}: {}", kExcluded, c.excluded_count));
  }
  Table summary;
  summary.Add("Status: | " + WithDetails(info.Status.value, details));
  if (info.Status.value != client::SyncStatusInactive.value) summary.Add("Source: | " + JoinComma(info.Source));
  std::string out = "Incoming\n" + summary.String();

  // Incoming shards have no target, so the target filter is asked about the empty text: a list
  // with "t1" hides this table, and one with "-t1" keeps it. With no incoming shards the function
  // ends here too, so excluded ones are not listed either.
  if (!c.view.verbose || info.Shards.empty() || !c.view.filter.IncludeTarget("")) return out;
  Table shards("Database | Collection | Shard | Status | Last msg | Last change | Delay | DBServer");
  for (const auto& s : info.Shards) {
    if (!c.view.filter.IncludeShard(s.Database, s.Collection, s.ShardIndex, s.Status.value)) continue;
    shards.Add(fmt::format("{} | {} | {} | {} | {} | {} | {} | {}", s.Database, s.Collection, s.ShardIndex,
                           ShardStatusText(s), TimeText(s.LastMessage, c.now), TimeText(s.LastDataChange, c.now),
                           DelayText(s.Delay), DBServerText(s, c.now)));
  }
  // The pseudo-status goes through the status filter like a real one, so "-excluded" removes these
  // rows. They have no sync data, hence the dashes in the last four columns.
  for (const auto& e : c.excluded) {
    if (!c.view.filter.IncludeShard(e.database, e.collection, e.index, kExcluded)) continue;
    shards.Add(fmt::format("{} | {} | {} | {} | - | - | - | -", e.database, e.collection, e.index, kExcluded));
  }
  return out + "\n" + shards.Sorted().String();
}

std::string OutgoingSection(const Sections& c) {
  const auto& targets = c.data.info.Outgoing;
  std::string out = "Outgoing\n";
  // This looks at the unfiltered list, so "None" means there are no targets, not that the filter
  // hid them all.
  if (targets.empty()) return out + "None\n";

  Table summary("Target | Endpoint | Status");
  for (const auto& t : targets) {
    if (!c.view.filter.IncludeTarget(t.ID)) continue;
    std::vector<std::string> details;
    if (t.ActiveBarrier) details.push_back("active barrier");
    for (std::string& d : StatusCounts(t.Shards)) details.push_back(std::move(d));
    // The number belongs to the source data center as a whole, so every target shows the same one.
    if (c.excluded_count > 0) details.push_back(fmt::format("{}: {}", kExcluded, c.excluded_count));
    summary.Add(fmt::format("{} | {} | {}", t.ID, JoinComma(t.Endpoint), WithDetails(t.Status.value, details)));
  }
  out += summary.Sorted().String();
  if (!c.view.verbose) return out;

  Table shards(
      "Target | Endpoint | Database | Collection | Shard | Status | Last msg | Last change | Delay | DBServer");
  for (const auto& t : targets) {
    // The same target check as in the summary, so both tables cover the same targets.
    if (!c.view.filter.IncludeTarget(t.ID)) continue;
    std::string endpoint = EndpointText(t.Endpoint);
    for (const auto& s : t.Shards) {
      if (!c.view.filter.IncludeShard(s.Database, s.Collection, s.ShardIndex, s.Status.value)) continue;
      shards.Add(fmt::format("{} | {} | {} | {} | {} | {} | {} | {} | {} | {}", t.ID, endpoint, s.Database,
                             s.Collection, s.ShardIndex, ShardStatusText(s), TimeText(s.LastMessage, c.now),
                             TimeText(s.LastDataChange, c.now), DelayText(s.Delay), DBServerText(s, c.now)));
    }
    // Repeated for every target that passes: 2 targets and 3 admitted excluded shards give 6 rows.
    for (const auto& e : c.excluded) {
      if (!c.view.filter.IncludeShard(e.database, e.collection, e.index, kExcluded)) continue;
      shards.Add(fmt::format("{} | {} | {} | {} | {} | {} | - | - | - | -", t.ID, endpoint, e.database, e.collection,
                             e.index, kExcluded));
    }
  }
  return out + "\n" + shards.Sorted().String();
}

std::string DetailsSection(const StatusData& data) {
  Table details;
  details.Add("Message timeout | " + FormatDuration(data.timeout.MessageTimeout));
  return "\nDetails\n" + details.String();
}

}  // namespace

std::string FormatStatus(const StatusData& data, const StatusView& view, Time now) {
  std::optional<client::DataCenterResponse> source = data.datacenters.ByID("source");
  // The values are matched to the fields by position, so they must keep the order in which
  // Sections declares them.
  Sections c{data, view, now, source ? source->GetExcludedShardsCount() : 0, ExcludedShards(source)};
  std::string out;
  // Equal flags mean both sections, whether neither or both were given; only a single flag narrows
  // the output.
  if (view.incoming == view.outgoing) {
    out = IncomingSection(c) + "\n" + OutgoingSection(c);
  } else if (view.incoming) {
    out = IncomingSection(c);
  } else {
    out = OutgoingSection(c);
  }
  if (view.verbose) out += DetailsSection(data);
  return out;
}

}  // namespace vivodareze::cmd::vivodareze
