// The process's view of its own, local database cluster.
//
// A Cluster owns the database client connected to the cluster's coordinators,
// detects the cluster mode, keeps an agency client that follows the current
// set of agents, keeps the agency cache current, tracks the cluster's server
// mode (read-only or not) on workers, checks administrator credentials, logs
// the cluster's version, and keeps the list of DB servers with one client per
// server, their logger monitors, and the lookup of shard leaders.
//
// NewCluster makes it; Run runs its loops until the context ends. Everything
// else is safe to call from any thread. Lock order: the DB-server cache's
// lock before a logger monitor's lock; none of the other locks is ever held
// together with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/sorveldb/agency_write.h"
#include "pkg/logging/logging.h"
#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/inventory_read.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/error.h"
#include "platform/url/url.h"
#include "quorvex/agency/agency.h"
#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/server_info.h"
#include "quorvex/v2/sorveldb/shared/version_info.h"
#include "services/cluster/config.h"
#include "services/cluster/db_servers.h"
#include "services/cluster/inventory_monitor.h"
#include "services/cluster/logger_monitor.h"
#include "services/cluster/status_checker.h"

// Only the cluster's own file needs the cache's definition, and its chain
// (the agency poll, discovery, the database connection) weighs on every
// file that includes this one.
namespace vivodareze::sorveldb {
class AgencyCache;
}  // namespace vivodareze::sorveldb

namespace vivodareze::services::cluster {

using ClusterMode = sorveldb::ClusterMode;

// A DB server's reboot ID as the agency keeps it under
// "sorvel/Current/ServersKnown".
struct ServerKnown {
  int64_t RebootID = 0;
  static constexpr auto Fields() { return record::Table(record::MakeField("rebootId", &ServerKnown::RebootID)); }
};
using ServersKnown = std::map<std::string, ServerKnown>;

struct ClusterOptions {
  // Every time stamp and wait of the service (tests hand in a ManualClock;
  // the contexts given to Run and the waiting calls must carry the same one).
  Clock* clock = &RealClock();
  // Bounds each agency poll of the agency cache.
  Duration agencyPollTimeout = seconds(30);
  // Bounds every other request the loops send (health, version, mode, known
  // servers, a DB server's ID), so that a peer that accepts a connection and
  // never answers cannot stall a loop.
  Duration callTimeout = seconds(60);
};

class Cluster;

// The server mode and the time it last changed, shared with the logger
// monitors, which may outlive a pass of the cluster's loops.
class ServerModeStatus final : public StatusChecker {
 public:
  ServerModeState GetServerMode() const override;
  void Set(std::string mode, Time when);

 private:
  mutable std::shared_mutex mu_;
  ServerModeState state_;
};

class Cluster final : public StatusChecker,
                      public InventorySource,
                      public sorveldb::AgencyController,
                      public DBServerController {
 public:
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Detects the cluster mode (every 2 s until it succeeds), starts the
  // agency-cache loop (and on workers the inventory monitor and the
  // server-mode loop) and runs the main refresh loop until ctx ends. Answers
  // the context's error while still detecting, the cancellation error after.
  Result<void> Run(const Context& ctx, bool is_worker);

  // "full" or "resilient-single"; empty until Run detected it.
  ClusterMode Mode() const;
  const std::shared_ptr<sorveldb::Client>& Client() const { return client_; }
  InventoryMonitorRegisterer& GetInventoryMonitorRegisterer() { return inventoryMonitor_; }
  // The configuration the service was made from.
  ConfigurationCreator& Configuration() const { return *Config; }

  // AgencyController.
  Result<std::shared_ptr<quorvex::agency::Agency>> Agency(const Context& ctx) override;
  std::string GetAgencyClientID() override { return clientID_; }
  quorvex::agency::ConditionsMap GetConditions() override { return conditionsMap_; }
  void PreconditionFailed() override { checkLeader_.Fire(); }
  // Set once before the readers start.
  void SetAgencyClientID(std::string id) { clientID_ = std::move(id); }
  void SetCondition(quorvex::agency::ConditionsMap conditions) { conditionsMap_ = std::move(conditions); }

  Event GetAgencyLeaderTrigger() { return checkLeader_.Done(); }
  Event GetAgencyInventoryChangeTrigger();
  Event GetAgencySyncmasterEndpointsChangeTrigger();
  sorveldb::AgencyCache& GetAgencyCache() { return *agencyCache_; }

  // StatusChecker: the mode and the time of its last change; empty and zero
  // before the first read.
  ServerModeState GetServerMode() const override { return serverMode_->GetServerMode(); }
  ServerModeState ServerMode() const { return GetServerMode(); }

  // No error when the user has the configured grant "rw" on "_system".
  // Successes are remembered for 60 s; failures are not.
  Result<void> VerifyAdminRights(const std::string& user_name, const std::string& password);

  // The version text of the last known cluster version; empty before the first.
  std::string GetVersion() const;

  // DB servers.
  Result<ServersInfo> DBServers(const Context& ctx);
  Result<int> MaxReplicationFactor(const Context& ctx);
  // With a wait, a failed lookup forces a health refresh, waits the whole
  // duration and looks once more.
  Result<ServerInfo> GetDBServer(const Context& ctx, const std::string& id, std::optional<Duration> wait = {});
  Result<std::shared_ptr<sorveldb::Client>> GetDBServerClient(const Context& ctx,
                                                                  const std::string& server_id) override;
  // The only DB server this worker may use (none: any).
  void SetDBServerLocalURL(std::optional<url::URL> local_url);
  // From the known servers; 0 and false when the server is not known.
  std::pair<int64_t, bool> GetRebootID(const std::string& server_id) const;
  Result<std::shared_ptr<LoggerMonitor>> GetLoggerMonitor(const Context& ctx, const std::string& server_id,
                                                          const std::string& database, int64_t reboot_id);
  Result<ShardMaster> GetShardMaster(const Context& ctx, const std::string& database, const std::string& collection,
                                     int shard_index) override;
  Result<::vivodareze::quorvex::v2::sorveldb::CollectionShards> GetCollectionShards(const Context& ctx,
                                                                      const std::string& database,
                                                                      const std::string& collection);
  Result<sorveldb::DatabaseInventory> DatabaseInventory(const Context& ctx, const std::string& database);

  // InventorySource.
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) override {
    return DatabaseInventory(ctx, database);
  }
  Event PlanVersionChange() override;

  // Steps of the loops, called by Run; public so that each step can be
  // driven on its own.
  Result<::vivodareze::quorvex::v2::sorveldb::ClusterHealth> getHealth(const Context& ctx);
  Result<std::shared_ptr<quorvex::agency::Agency>> updateAgency(const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health);
  Result<ServersKnown> getKnownServers(const Context& ctx);
  ServersInfo updateDBServerInfo(const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health,
                                 const std::optional<ServersKnown>& known);
  bool dbserversInfoOutdated() const;
  void logClusterVersion(const Context& ctx);
  void cleanupBasicAuthCache();

 private:
  friend Result<std::shared_ptr<Cluster>> NewCluster(std::shared_ptr<ConfigurationCreator>, logging::Service&,
                                                     ClusterOptions);
  friend class ClusterTestPeer;

  Cluster(std::shared_ptr<ConfigurationCreator> config, logging::Service& logs, ClusterOptions options);

  Result<std::shared_ptr<sorveldb::Client>> newClient(const std::vector<std::string>& endpoints,
                                                           Duration sync_interval, bool agency_connection,
                                                           std::shared_ptr<httpclient::Transport> transport);
  Result<ClusterMode> detectClusterMode(const Context& ctx);
  Result<void> runMainLoop(GaugedLoop& loop, const Context& ctx, bool is_worker);
  void runAgencyCache(const Context& ctx);
  void runServerMode(const Context& ctx);
  bool agencyClientOutdated() const;
  Result<quorvex::ConnectionPtr> getAgencyLeaderConn(const Context& ctx);
  Result<void> doVerifyAdminRights(const std::string& user_name, const std::string& password);
  Result<ServerInfo> getDBServer(const std::string& id) const;

  Clock& clock_;
  const Duration callTimeout_;
  const std::shared_ptr<ConfigurationCreator> Config;
  log::Logger authLog_, updateLog_, loggerEventsLog_;
  std::shared_ptr<sorveldb::Client> client_;
  std::shared_ptr<httpclient::Transport> httpTransport_;
  sorveldb::StatusTracker& coordinatorStatus_;

  mutable std::mutex modeMu_;  // written once by Run, read by anyone
  ClusterMode mode_;

  std::shared_ptr<ServerModeStatus> serverMode_ = std::make_shared<ServerModeStatus>();

  // The agency client and the agents it was made for.
  mutable std::shared_mutex agencyMu_;
  Time agencyLastCheck_{};
  std::vector<std::string> agencyEndpoints_;  // sorted
  std::shared_ptr<quorvex::agency::Agency> agencyClient_;
  // Unguarded: each is written once before its readers start.
  quorvex::agency::ConditionsMap conditionsMap_;
  std::string clientID_;
  trigger::Trigger checkLeader_;

  std::unique_ptr<sorveldb::AgencyCache> agencyCache_;

  // The DB-server cache.
  struct DBServerCache {
    mutable std::shared_mutex mu;
    Time lastUpdate{};
    std::optional<url::URL> localURL;
    ServersInfo servers;
    std::map<std::string, std::shared_ptr<sorveldb::Client>> clients;
    std::map<std::string, EventMonitor> eventMonitors;
    ServersKnown serversKnown;
  } dbservers_;

  trigger::Trigger updateClusterHealth_;

  // The leading single server of a resilient single. Nothing in this service
  // learns it, so it stays unset and shard-leader lookups in that mode fail.
  struct {
    std::optional<ServerInfo> master;
  } resilientSingle_;

  mutable std::shared_mutex basicAuthMu_;
  std::map<std::string, Time> basicAuthUsers_;  // check key -> last success

  mutable std::shared_mutex versionMu_;
  Time versionLastCheck_{};
  Time versionLastLog_{};
  std::optional<::vivodareze::quorvex::v2::sorveldb::shared::VersionInfo> lastVersion_;

  InventoryMonitor inventoryMonitor_;
};

// Fails on a largest document size below 64 KiB or when the coordinator
// client cannot be made.
Result<std::shared_ptr<Cluster>> NewCluster(std::shared_ptr<ConfigurationCreator> config, logging::Service& logs,
                                            ClusterOptions options = {});

// The shard monitor of one shard task: hands every shard notice to the
// callback, and retries a notice whose callback failed every second until it
// succeeds or a newer notice replaces it. It holds no thread: the task hands
// it the notices as they come (Notice, on the thread the callback is to run
// on), and a retry is a timer on ctx's clock whose call goes through `post`
// to that thread. Nothing runs after Stop (called on that thread) or once
// ctx has ended.
using ShardMonitorCallback = std::function<Result<void>(const Context& ctx, int shard_index, const std::string& shard_id,
                                                        const std::string& server_id, DBServerClientPtr client)>;
class ShardMonitor {
 public:
  virtual ~ShardMonitor() = default;
  virtual void Notice(InventoryMonitorShardData notice) = 0;
  virtual void Stop() = 0;
};
std::shared_ptr<ShardMonitor> CreateShardMonitor(const Context& ctx, ShardMonitorCallback callback,
                                                 std::function<bool(std::function<void()>)> post);

}  // namespace vivodareze::services::cluster
