/*
 * Keeps a cached list of the cluster's DB servers in step with its health reports and answers
 * lookups from it. A report is first turned into a fresh list, then merged into the cache under
 * dbservers_.mu; the same locked step drops clients and logger monitors that the new state has
 * made void. Lookups take the lock shared and return copies, so results outlive a later merge. An
 * empty cache makes DBServers fetch the health itself, while GetDBServer asks for a refresh only
 * when the caller grants a wait.
 */
#include "services/cluster/db_servers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/url/endpoint.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "services/cluster/cluster.h"
#include "services/cluster/errors.h"
#include "services/cluster/metrics.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kServerErrorLimit = std::chrono::hours(24);
constexpr Duration kDBServersOutdated = seconds(60);

std::vector<std::string> Describe(const ServersInfo& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    std::string line = s.ID + " " + s.Endpoint.String();
    if (!s.HostID.empty()) line += " host=" + s.HostID;
    if (s.Err) line += " error=" + s.Err.Text();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

// errorTime takes no part, so an error that merely persists is not a change. An error on one side
// only makes the entries differ.
bool ServerInfo::IsEqual(const ServerInfo& other) const {
  if (ID != other.ID || Endpoint.String() != other.Endpoint.String() || HostID != other.HostID) return false;
  if (!Err && !other.Err) return true;
  return Err && other.Err && Err.Text() == other.Err.Text();
}

// The first call that sees an error starts the clock and a call that sees none clears it, so a
// recovered server gets a full 24 h again. The limit is exclusive: with errorTime at 10:00, a call
// at 10:00 the next day returns false, one a second later true.
bool ServerInfo::AdjustErrorTime(Time now) {
  if (!Err) {
    errorTime = Time{};
    return false;
  }
  if (errorTime == Time{}) errorTime = now;
  return now - errorTime > kServerErrorLimit;
}

std::pair<ServerInfo, bool> ServersInfo::GetServerInfo(const std::string& id) const {
  for (const auto& s : *this) {
    if (s.ID == id) return {s, true};
  }
  return {ServerInfo{}, false};
}

ServersInfo getDBServersFromHealth(const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health) {
  ServersInfo out;
  for (const auto& [id, server] : health.Health) {
    if (server.Role != ::vivodareze::quorvex::v2::sorveldb::ServerRoleDBServer) continue;
    ServerInfo info;
    info.ID = id;
    info.HostID = server.HostID;
    auto endpoint = url::ParseEndpoint(server.Endpoint, true);
    if (endpoint) {
      info.Endpoint = *endpoint;
    } else {
      // The entry keeps its ID and host but a default Endpoint, so Err must be checked before the
      // endpoint is used.
      info.Err = endpoint.error();
      PackageMetrics().dbserversUpdates->WithLabelValues({"failed"}).Inc();
    }
    out.push_back(std::move(info));
  }
  return out;
}

// A caller holding 5 against a life of 7 gets "rebooted from 5 to 7"; 7 or anything newer passes.
Result<void> EventMonitor::IsRebooted(int64_t reboot_id) const {
  if (reboot_id >= rebootID) return Ok();
  return Failure(Wrapf(ErrServerRebooted, "rebooted from {} to {}", reboot_id, rebootID));
}

// Returns the health's own list, not the merged cache, so servers kept only as gone are missing
// from the result.
ServersInfo Cluster::updateDBServerInfo(const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health,
                                        const std::optional<ServersKnown>& known) {
  ServersInfo fresh = getDBServersFromHealth(health);
  bool changed = false;
  std::map<std::string, std::string> monitorsRemoved;
  std::vector<std::string> clientsRemoved;
  {
    std::unique_lock lock(dbservers_.mu);
    Time now = clock_.Now();
    if (known) dbservers_.serversKnown = *known;

    ServersInfo& servers = dbservers_.servers;
    std::set<std::string> matched;
    // Runs parallel to servers by index, so each push_back below must extend both.
    std::vector<bool> remove(servers.size(), false);
    for (size_t i = 0; i < servers.size(); ++i) {
      ServerInfo& cached = servers[i];
      auto [next, found] = fresh.GetServerInfo(cached.ID);
      if (found) {
        matched.insert(cached.ID);
        if (!cached.IsEqual(next)) {
          // The old errorTime survives the overwrite, so a change of error text does not restart
          // the 24 h; AdjustErrorTime below clears it if the server has recovered.
          Time kept = cached.errorTime;
          cached = next;
          cached.errorTime = kept;
          changed = true;
        }
      } else {
        cached.Err = ErrServerIsGone;
        changed = true;
      }
      remove[i] = cached.AdjustErrorTime(now);
    }
    for (const auto& s : fresh) {
      if (matched.contains(s.ID)) continue;
      ServerInfo added = s;
      bool due = added.AdjustErrorTime(now);
      servers.push_back(std::move(added));
      remove.push_back(due);
      matched.insert(s.ID);
      changed = true;
    }
    ServersInfo kept;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (!remove[i]) kept.push_back(std::move(servers[i]));
    }
    servers = std::move(kept);
    dbservers_.lastUpdate = now;

    // A client lives only while its server is listed without an error.
    for (auto it = dbservers_.clients.begin(); it != dbservers_.clients.end();) {
      auto [info, listed] = servers.GetServerInfo(it->first);
      if (!listed || info.Err) {
        clientsRemoved.push_back(it->first);
        it = dbservers_.clients.erase(it);
      } else {
        ++it;
      }
    }

    // Logger monitors of a server that rebooted or left the list are stopped,
    // so their listeners start over against the server's new life.
    for (auto it = dbservers_.eventMonitors.begin(); it != dbservers_.eventMonitors.end();) {
      Error err;
      // An entry in error still counts as listed here, so ErrServerIsGone is given only once the
      // entry has been dropped from the cache. A server without a known reboot ID is left alone.
      if (servers.GetServerInfo(it->first).second) {
        auto k = dbservers_.serversKnown.find(it->first);
        if (k != dbservers_.serversKnown.end() && k->second.RebootID > it->second.rebootID) {
          err = Wrapf(ErrServerRebooted, "rebooted from {} to {}", it->second.rebootID, k->second.RebootID);
        }
      } else {
        err = ErrServerIsGone;
      }
      if (!err) {
        ++it;
        continue;
      }
      monitorsRemoved[it->first] = err.Text();
      // stop runs with dbservers_.mu held exclusively, so it must not wait for code that takes
      // that lock.
      for (auto& [db, monitor] : it->second.databasesMonitor) monitor->stop(err);
      it = dbservers_.eventMonitors.erase(it);
    }
  }

  if (changed) updateLog_.Info().Strs("servers", Describe(fresh)).Msg("DB servers cache changed");
  if (!monitorsRemoved.empty()) {
    std::vector<std::string> lines;
    for (const auto& [id, text] : monitorsRemoved) lines.push_back(id + ": " + text);
    updateLog_.Info().Strs("servers", lines).Msg("DB servers monitors removed");
  }
  if (!clientsRemoved.empty()) updateLog_.Info().Strs("clientsRemoved", clientsRemoved).Msg("DB servers clients removed");

  PackageMetrics().dbserversUpdates->WithLabelValues({fresh.empty() ? "none" : "success"}).Inc();
  PackageMetrics().dbservers->Set(static_cast<double>(fresh.size()));
  return fresh;
}

bool Cluster::dbserversInfoOutdated() const {
  std::shared_lock lock(dbservers_.mu);
  return clock_.Now() - dbservers_.lastUpdate > kDBServersOutdated;
}

Result<ServerInfo> Cluster::getDBServer(const std::string& id) const {
  std::shared_lock lock(dbservers_.mu);
  auto [info, found] = dbservers_.servers.GetServerInfo(id);
  if (!found) return Failure(Wrapf(sorveldb::NotFoundError, "dbserver '{}' not found", id));
  // Wrapping the entry's own error lets callers tell a gone server from an unknown one by the
  // cause.
  if (info.Err) return Failure(Wrapf(info.Err, "dbserver '{}' found with error", id));
  return info;
}

Result<ServerInfo> Cluster::GetDBServer(const Context& ctx, const std::string& id, std::optional<Duration> wait) {
  auto info = getDBServer(id);
  if (info || !wait) return info;
  // The refresh does not cut the wait short: the full time passes, then the cache is read once
  // more, whatever its state. An entry in error is retried like a missing one.
  updateClusterHealth_.Fire();
  if (trigger::WaitWithContext(ctx, *wait) == trigger::Action::ContextDone) return Failure(ctx.Err());
  return getDBServer(id);
}

Result<ServersInfo> Cluster::DBServers(const Context& ctx) {
  {
    // The shared lock must end before the fetch, because updateDBServerInfo takes the same mutex
    // exclusively and would block on it. The cached list may hold entries in error.
    std::shared_lock lock(dbservers_.mu);
    if (!dbservers_.servers.empty()) return dbservers_.servers;
  }
  auto health = getHealth(ctx);
  if (!health) return Failure(Wrap(health.error(), "getHealth failed"));
  return updateDBServerInfo(*health, std::nullopt);
}

Result<int> Cluster::MaxReplicationFactor(const Context& ctx) {
  auto servers = DBServers(ctx);
  if (!servers) return Failure(Wrap(servers.error(), "DBServers failed"));
  return servers->empty() ? 1 : static_cast<int>(servers->size());
}

void Cluster::SetDBServerLocalURL(std::optional<url::URL> local_url) {
  std::unique_lock lock(dbservers_.mu);
  dbservers_.localURL = std::move(local_url);
}

std::pair<int64_t, bool> Cluster::GetRebootID(const std::string& server_id) const {
  std::shared_lock lock(dbservers_.mu);
  auto it = dbservers_.serversKnown.find(server_id);
  if (it == dbservers_.serversKnown.end()) return {0, false};
  return {it->second.RebootID, true};
}

}  // namespace vivodareze::services::cluster
