/*
 * Decides whether one cluster can synchronize to another by collecting a configuration for each
 * side and running a list of rules over the pair. CheckCompatibility validates the request, opens
 * a client to the source's masters and refreshes their endpoints. checkCompatibility then asks
 * that client for the source's configuration and computes the target's from the local database.
 * CompareClusterConfigurations gathers what the rules report as errors or warnings. A rule that
 * fires does not stop the later ones, so one report shows all the obstacles found, whereas a
 * failure to fetch either configuration ends the check with an error.
 */
#include "services/syncmaster/compatibility.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/logging/logging.h"
#include "pkg/sorveldb/inventory_read.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/shared/version.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using quorvex::v2::sorveldb::shared::Version;
using Config = client::ClusterConfiguration;

// Texts separated by blanks inside square brackets.
std::string Bracketed(const std::vector<std::string>& texts) { return fmt::format("[{}]", fmt::join(texts, " ")); }

std::vector<std::string> Endpoints(const std::vector<client::MasterInfo>& masters) {
  std::vector<std::string> out;
  for (const auto& m : masters) out.push_back(m.Endpoint);
  return out;
}

// The first master's version and every other one not acceptable next to it.
std::vector<std::string> DistinctVersions(const std::vector<client::MasterInfo>& masters) {
  // The list must not be empty, because front() on an empty vector is undefined.
  // checkCompatibilityForMasters returns early in that case.
  std::vector<std::string> out{masters.front().Version};
  for (size_t i = 1; i < masters.size(); ++i) {
    // Comparing with the first master is enough to detect a mix, so a result longer than one means
    // the side disagrees with itself. 2.19.1 and 2.19.7 give just 2.19.1, while 2.19.1 and 2.18.0
    // give both. Repeated deviating versions are kept as they come.
    if (!isVersionAcceptable(masters.front().Version, masters[i].Version)) out.push_back(masters[i].Version);
  }
  return out;
}

}  // namespace

// The patch level is ignored: 2.19.1 accepts 2.19.7 but not 2.18.0. Because this is plain equality
// of two numbers, the order of the arguments does not matter and the relation carries over from
// one pair to the next, which the masters' rule relies on.
bool isVersionAcceptable(const std::string& first, const std::string& second) {
  const Version a(first), b(second);
  return a.Major() == b.Major() && a.Minor() == b.Minor();
}

Messages checkCompatibilityForSorvelVersion(const Config& source, const Config& target) {
  // An equal or newer target passes. The comparison is by version and not by text: a 3.11.2 source
  // accepts a 3.11.10 target, which sorts lower as a string, and rejects 3.10.9.
  if (source.Version.Version.CompareTo(target.Version.Version) <= 0) return {};
  return {fmt::format("target cluster has lower version \"{}\" than source cluster \"{}\"",
                      target.Version.Version.value, source.Version.Version.value)};
}

Messages checkCompatibilityForDBServers(const Config& source, const Config& target) {
  Messages out;
  // Only the source's unipart flag lifts this rule. It is independent of the next one, so both can
  // report. With 3 source servers and replication factor 2, a target of 2 servers gives this
  // message alone and a target of 1 server gives both.
  if (!source.ForceUnipart && target.DBServersCount < source.DBServersCount) {
    out.push_back(fmt::format("source cluster has more \"{}\" DB servers than target cluster \"{}\"",
                              source.DBServersCount, target.DBServersCount));
  }
  // Applies to unipart sources too, since the target needs at least as many servers as a
  // collection has replicas.
  if (target.DBServersCount < source.MaxUsedReplicationFactor) {
    out.push_back(fmt::format(
        "source cluster uses collections with replication factor {}, but target cluster can support only {} "
        "(number of DB Servers)",
        source.MaxUsedReplicationFactor, target.DBServersCount));
  }
  return out;
}

Messages checkCompatibilityForMasters(const std::vector<client::MasterInfo>& source,
                                      const std::vector<client::MasterInfo>& target) {
  Messages out;
  for (const auto& s : source) {
    for (const auto& t : target) {
      // Masters are matched by ID and not by endpoint, so one process reached under two addresses
      // is still recognized. Each matching pair adds its own message.
      if (s.ID == t.ID) {
        out.push_back(fmt::format("master \"{}\" in source cluster intersects with master \"{}\" in the target cluster",
                                  s.Endpoint, t.Endpoint));
      }
    }
  }
  // Without masters on both sides there are no versions to compare, and DistinctVersions needs a
  // non-empty list. Nothing is lost by returning here, as an empty side cannot have produced an
  // intersection either.
  if (source.empty() || target.empty()) return out;
  const auto sv = DistinctVersions(source);
  const auto tv = DistinctVersions(target);
  // Once each side is down to a single entry, its first version stands for the rest, so one
  // comparison covers every pair. [2.19.1 2.19.7] against [2.19.7 2.19.1] shrinks to 2.19.1
  // against 2.19.7 and passes.
  if (sv.size() > 1 || tv.size() > 1 || !isVersionAcceptable(sv.front(), tv.front())) {
    out.push_back(fmt::format(
        "source VivodaReze masters versions \"{}\" are incompatible with target VivodaReze masters versions \"{}\"",
        Bracketed(sv), Bracketed(tv)));
  }
  return out;
}

Messages checkCompatibilityForDiskUsage(const Config& source, const Config& target) {
  // Zero is taken to mean that a figure is not known. GetClusterConfiguration does not fill these
  // fields for servers below 3.8.0, and the rule then stays silent.
  if (source.DiskSpaceTotal == 0 || source.DiskSpaceFree == 0 || target.DiskSpaceTotal == 0 ||
      target.DiskSpaceFree == 0) {
    return {};
  }
  // The target needs room for what the source uses, not for its full capacity. With 1000 GB total
  // and 200 GB free the source uses 800 GB, so 500 GB free on the target is reported, while
  // exactly 800 GB would pass.
  const int64_t used = source.DiskSpaceTotal - source.DiskSpaceFree;
  if (target.DiskSpaceFree >= used) return {};
  return {fmt::format("source disk usage ({}) is higher than target free disk space ({})", DecimalSize(used),
                      DecimalSize(target.DiskSpaceFree))};
}

client::SyncCompatibility CompareClusterConfigurations(const Config& s, const Config& t, const log::Logger& log) {
  client::SyncCompatibility out;
  auto add = [](Messages& to, const Messages& from) { to.insert(to.end(), from.begin(), from.end()); };

  log.Info()
      .Str("fromVersion", s.Version.Version.value)
      .Str("toVersion", t.Version.Version.value)
      .Msg("Checking synchronization for SorvelDB versions");
  add(out.Errors, checkCompatibilityForSorvelVersion(s, t));

  log.Info()
      .Bool("fromForceUnipart", s.ForceUnipart)
      .Int("fromMaxUsedNumberOfShards", s.MaxUsedNumberOfShards)
      .Bool("toForceUnipart", t.ForceUnipart)
      .Int("toMaxUsedNumberOfShards", t.MaxUsedNumberOfShards)
      .Msg("Checking synchronization for SorvelDB sharding model");
  constexpr const char* kTargetUnipart = "target cluster is unipart model, but source cluster is not unipart model";
  // Equal models on both sides report nothing, and a unipart source with an ordinary target only
  // warns. In the opposite direction the shard count decides: at most one shard per collection is
  // a warning, but a source collection with, say, 4 shards turns it into an error.
  if (s.ForceUnipart && !t.ForceUnipart) {
    out.Warnings.push_back("target cluster is not unipart model, but source cluster is unipart model");
  } else if (!s.ForceUnipart && t.ForceUnipart) {
    if (s.MaxUsedNumberOfShards <= 1) {
      out.Warnings.push_back(kTargetUnipart);
    } else {
      out.Errors.push_back(std::string(kTargetUnipart) + ", and it has collection with multiple shards");
    }
  }

  log.Info()
      .Int("fromMaxUsedReplicationFactor", s.MaxUsedReplicationFactor)
      .Int("fromNumberOfDBServers", s.DBServersCount)
      .Int("toNumberOfDBServers", t.DBServersCount)
      .Msg("Checking synchronization for number of DB servers");
  add(out.Errors, checkCompatibilityForDBServers(s, t));

  log.Info()
      .Bool("fromCluster", s.IsCluster)
      .Bool("toCluster", t.IsCluster)
      .Msg("Checking synchronization for type of deployments");
  // Each side is checked by itself, so two single servers give two errors, the source's first.
  if (!s.IsCluster) out.Errors.push_back("source cluster must be type of \"cluster\"");
  if (!t.IsCluster) out.Errors.push_back("target cluster must be type of \"cluster\"");

  log.Info()
      .Strs("fromMasters", Endpoints(s.MastersInfo))
      .Strs("toMasters", Endpoints(t.MastersInfo))
      .Msg("Checking synchronization for VivodaReze masters intersection and version compatibility");
  add(out.Errors, checkCompatibilityForMasters(s.MastersInfo, t.MastersInfo));

  log.Info()
      .Str("fromDiskSpaceFree", DecimalSize(s.DiskSpaceFree))
      .Str("fromDiskSpaceTotal", DecimalSize(s.DiskSpaceTotal))
      .Str("toDiskSpaceFree", DecimalSize(t.DiskSpaceFree))
      .Str("toDiskSpaceTotal", DecimalSize(t.DiskSpaceTotal))
      .Msg("Checking synchronization for disk size");
  // The only rule function whose messages become warnings; those of the version, DB server and
  // masters functions go to the errors.
  add(out.Warnings, checkCompatibilityForDiskUsage(s, t));
  return out;
}

std::string DecimalSize(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // Also takes negative values, which are written as plain bytes and never reach the division
  // below.
  if (bytes < 1000) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The second condition keeps the index inside the table. 1500 is divided once and gives 1.5 kB;
  // 1000 GB is divided four times and gives 1.0 TB. The largest int64_t, about 9.2e18, ends at EB.
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  // One decimal below ten, as "1.5 kB"; whole numbers above.
  return value < 10 ? fmt::format("{:.1f} {}", value, kUnits[unit]) : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace vivodareze::services::syncmaster

// ---- The service's side: the two configurations --------------------------------

namespace vivodareze::services::syncmaster {
namespace {

// The roles that count as DB servers. Single servers and both sides of an active-passive pair are
// included, so a deployment that is not a cluster still has a count. Coordinators are left out.
bool IsDataRole(const quorvex::v2::sorveldb::ServerRole& role) {
  return role.value == "Single" || role.value == "DBServer" || role.value == "SingleActive" ||
         role.value == "SinglePassive";
}

}  // namespace

Result<client::ClusterConfiguration> synchronizationService::GetClusterConfiguration(const Context& ctx,
                                                                                    client::API& ownMasters) {
  // Filled step by step from the masters, the server version, health, options, inventories and
  // metrics. The first step that fails ends the call, so a caller never receives a half-filled
  // configuration.
  client::ClusterConfiguration out;
  auto masters = ownMasters.Master().Masters(ctx);
  if (!masters) return Failure(Wrap(masters.error(), "failed to get target VivodaReze masters"));
  out.MastersInfo = std::move(*masters);
  // Must come before the first use of the pointer on the next line.
  if (!config_.database) return Failure(New("no database client"));
  auto db = config_.database->ClientV2();
  auto version = db->Version(ctx);
  if (!version) return Failure(Wrap(version.error(), "failed to get version"));
  out.Version = *version;
  auto health = db->Health(ctx);
  if (!health) return Failure(Wrap(health.error(), "failed to get health of a cluster"));
  std::vector<std::string> dataServers;
  for (const auto& [id, server] : health->Health) {
    // IsCluster is derived, not asked for: one coordinator in the health report is enough, and
    // without one the deployment is not treated as a cluster. The IDs of the data servers are kept
    // because the disk usage is later read server by server.
    if (server.Role.value == "Coordinator") out.IsCluster = true;
    if (IsDataRole(server.Role)) dataServers.push_back(id);
  }
  out.DBServersCount = static_cast<int64_t>(dataServers.size());
  auto [options, optionsErr] = config_.database->GetServerOptions(ctx);
  if (optionsErr) return Failure(Wrap(optionsErr, "failed to get server"));
  out.MaxReplicationFactor = options.ClusterMaxReplicationFactor;
  out.ForceUnipart = options.ForceUnipart;
  auto walked = sorveldb::IterateDatabasesInventories(
      ctx, *config_.database, sorveldb::kClusterModeFull,
      [&out](const std::string&, const sorveldb::DatabaseInventory& inventory) {
        for (const auto& c : inventory.Collections) {
          // Keeps the highest value over the collections of all databases walked, so a single
          // demanding collection sets what the target must support.
          out.MaxUsedReplicationFactor = std::max(out.MaxUsedReplicationFactor, c.Parameters.ReplicationFactor());
          out.MaxUsedNumberOfShards = std::max(out.MaxUsedNumberOfShards, c.Parameters.NumberOfShards);
        }
      });
  if (!walked) return Failure(walked.error());
  // Older servers are not asked for these metrics. Their disk figures stay unset, which makes the
  // disk rule report nothing instead of failing the check.
  if (out.Version.Version.CompareTo(quorvex::v2::sorveldb::shared::Version("3.8.0")) >= 0) {
    for (const auto& id : dataServers) {
      auto [usage, err] = sorveldb::GetDBServerDiskUsageFromMetrics(ctx, *config_.database, id);
      if (err) return Failure(Wrap(err, "failed to get disk usage"));
      // Totals over the data servers, the first number being the capacity and the second the free
      // space. One server that cannot be read fails the whole call, since a partial sum would
      // distort the comparison.
      out.DiskSpaceTotal += usage.first;
      out.DiskSpaceFree += usage.second;
    }
  }
  return out;
}

Result<client::SyncCompatibility> synchronizationService::checkCompatibility(const Context& ctx, client::API& source,
                                                                            client::API& ownMasters) {
  auto sourceConfig = source.Master().GetClusterConfiguration(ctx);
  if (!sourceConfig) return Failure(Wrap(sourceConfig.error(), "failed to get source configuration"));
  // The cluster running this code is always the target, and the client passed as source is the
  // other side. Swapping the two would reverse each one-sided rule.
  auto targetConfig = GetClusterConfiguration(ctx, ownMasters);
  if (!targetConfig) return Failure(Wrap(targetConfig.error(), "failed to get target configuration"));
  return CompareClusterConfigurations(*sourceConfig, *targetConfig, logging::With(ctx, syncLog_).Logger());
}

Result<client::SyncCompatibility> synchronizationService::CheckCompatibility(
    const Context& ctx, const client::SynchronizationRequest& request, client::API& ownMasters) {
  if (auto valid = request.Validate(); !valid) return Failure(valid.error());
  // A local state object, used only to build a client from the request. Nothing is stored, so a
  // check leaves no synchronization behind.
  IncomingSynchronizationState requested;
  requested.Request = request;
  auto source = requested.CreateMasterClient(*config_.clientCache, config_.UseFixedSourceEndpoints);
  if (!source) {
    // Failing to create the client or to reach the source is reported as service unavailable, with
    // the cause kept in the text. An invalid request above returns its own error unchanged.
    return Failure(WithMessage(client::ServiceUnavailableError,
                               "failed to create source master client: " + source.error().Text()));
  }
  // Set up only after the client is known to exist, because it dereferences source. It closes the
  // client on each way out from here, including the early return below, and runs after the
  // comparison has finished.
  Defer close([&source] { (void)(*source)->Close(); });
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    return Failure(WithMessage(client::ServiceUnavailableError,
                               "failed to synchronize source master endpoints: " + synced.error().Text()));
  }
  return checkCompatibility(ctx, **source, ownMasters);
}

}  // namespace vivodareze::services::syncmaster
