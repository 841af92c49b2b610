/*
 * Turns fetched records into the console tables for versions, masters, workers and tasks. Each
 * formatter writes its rows as one text with bars between the cells, in the order of its header,
 * and returns the finished table without printing it. Relative times are measured from the time
 * passed in, so the output does not depend on a clock read here. Task rows draw on the worker list
 * as well, to show an endpoint in place of a worker ID.
 */
#include "cmd/vivodareze/get_lists.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/vivodareze/table.h"
#include "cmd/vivodareze/value_texts.h"
#include "platform/terminal/humanize.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// Where a task runs: the endpoint of its worker (with the worker ID when,
// verbose, several workers share that endpoint), the worker ID of a worker
// that is not registered, or nothing for a task without assignment.
std::string WorkerText(const client::TaskInfo& task, const std::vector<client::WorkerRegistration>& workers,
                       bool verbose) {
  const std::string& id = task.Assignment.WorkerID;
  auto worker = std::find_if(workers.begin(), workers.end(), [&](const auto& w) { return w.ID == id; });
  // Must come before the worker is dereferenced, as the search may have ended without a match. The
  // test for an empty ID also keeps an unassigned task from being paired with a registration whose
  // ID is empty.
  if (id.empty() || worker == workers.end()) return id;
  const std::string& endpoint = worker->Endpoint;
  // The count includes the task's own worker, so it takes more than 1 to mean that the endpoint is
  // shared.
  auto sharing = std::count_if(workers.begin(), workers.end(), [&](const auto& w) { return w.Endpoint == endpoint; });
  if (verbose && sharing > 1) return fmt::format("{} ({})", endpoint, id);
  return endpoint;
}

// Database "db", collection "c" and shard 3 are joined into "sh=db/c/3". With the collection alone
// the flags are "col=c" and "sidx=3", and with the database alone just "db=db". A shard index is
// shown only together with a collection, so a task with neither name has none.
std::string TaskFlags(const tasks::TaskData& t) {
  std::vector<std::string> flags;
  if (t.Persistent) flags.push_back("persistent");
  if (!t.Database.empty() && !t.Collection.empty()) {
    flags.push_back(fmt::format("sh={}/{}/{}", t.Database, t.Collection, t.ShardIndex));
  } else {
    if (!t.Database.empty()) flags.push_back("db=" + t.Database);
    if (!t.Collection.empty()) {
      flags.push_back("col=" + t.Collection);
      flags.push_back(fmt::format("sidx={}", t.ShardIndex));
    }
  }
  return JoinComma(flags);
}

std::string TaskChannels(const tasks::TaskData& t) {
  std::vector<std::string> channels;
  if (!t.Channels.Data.empty()) channels.push_back("d=" + t.Channels.Data);
  if (!t.Channels.Control.empty()) channels.push_back("c=" + t.Channels.Control);
  return JoinComma(channels);
}

}  // namespace

std::string FormatVersion(const client::VersionInfo& version, const client::Role& role) {
  Table t;
  t.Add(fmt::format("Version: | {} / {}", version.Version, version.Build));
  t.Add("Role: | " + role.value);
  return t.String();
}

std::string FormatMasters(const std::vector<client::MasterInfo>& masters) {
  Table t("Endpoint | State");
  for (const auto& m : masters) t.Add(fmt::format("{} | {}", m.Endpoint, m.Leader ? "leader" : "follower"));
  return t.Sorted().String();
}

std::string FormatWorkers(const std::vector<client::WorkerRegistration>& workers, Time now) {
  Table t("Worker ID | Host | Endpoint | Expiration | Flags | DB server affinity");
  for (const auto& w : workers) {
    std::vector<std::string> flags;
    // The flag and the relative expiry time below use the same now, so they describe the same
    // moment.
    if (w.IsExpired(now)) flags.push_back("expired");
    t.Add(fmt::format("{} | {} | {} | {} | {} | required {}", w.ID, w.HostID, w.Endpoint,
                      terminal::RelativeTime(w.ExpiresAt.ToTime(), now), JoinComma(flags), w.DBServerAffinity));
  }
  return t.Sorted().String();
}

// The filter looks at the task's own data, not at the shown texts, so a task is kept or dropped
// whether or not its worker is registered.
std::string FormatTasks(const std::vector<client::TaskInfo>& tasks,
                        const std::vector<client::WorkerRegistration>& workers, const filterTaskOptions& filter,
                        bool verbose, Time now) {
  // The two headers go with the two row formats below: 5 cells normally and 7 when verbose, with
  // Created before Flags and Channels at the end. A new column has to be added to the header and
  // to its row format alike.
  Table t(verbose ? "ID | Type | Target | Worker | Created | Flags | Channels" : "ID | Type | Target | Worker | Flags");
  for (const auto& task : tasks) {
    if (!filter.IncludeTask(task)) continue;
    const tasks::TaskData& d = task.Task;
    std::string worker = WorkerText(task, workers, verbose);
    if (!verbose) {
      t.Add(fmt::format("{} | {} | {} | {} | {}", task.ID, d.Type.value, d.TargetID, worker, TaskFlags(d)));
      continue;
    }
    // A task that was never assigned has no creation time to tell.
    const auto& created = task.Assignment.CreatedAt;
    std::string created_text = created.IsZero() ? "-" : terminal::RelativeTime(created.ToTime(), now);
    t.Add(fmt::format("{} | {} | {} | {} | {} | {} | {}", task.ID, d.Type.value, d.TargetID, worker, created_text,
                      TaskFlags(d), TaskChannels(d)));
  }
  return t.Sorted().String();
}

}  // namespace vivodareze::cmd::vivodareze
