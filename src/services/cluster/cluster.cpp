/*
 * Builds the cluster service around one coordinator client and runs its periodic work. Run repeats
 * the mode detection until it succeeds, then starts the background loops and keeps the main loop
 * on the calling thread. When a main pass is due, one health reading feeds first the DB-server
 * list and then the agency client, and the outcome sets the wait before the next pass. The
 * detected mode and the last version are published under their own locks, so readers on other
 * threads never wait for a request to finish.
 */
#include "services/cluster/cluster.h"

#include <algorithm>

#include "pkg/sorveldb/agency_cache.h"
#include "pkg/sorveldb/client_config.h"
#include "pkg/sorveldb/errors.h"
#include "platform/runtime/go_loop.h"
#include "platform/runtime/task_group.h"
#include "platform/runtime/thread.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/cluster/metrics.h"
#include "services/cluster/park.h"
#include "services/cluster/transport.h"

namespace vivodareze::services::cluster {

namespace {

constexpr int64_t kMinMaxDocumentSize = 65536;
constexpr Duration kModeRetry = seconds(2);
constexpr Duration kMinPassDelay = seconds(5);
constexpr Duration kMaxPassDelay = seconds(30);
constexpr Duration kVersionCheckInterval = seconds(60);
constexpr Duration kVersionRelogInterval = std::chrono::hours(24);

}  // namespace

ServerModeState ServerModeStatus::GetServerMode() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Mode and time change under one exclusive lock, so a reader never pairs a new mode with the old
// time.
void ServerModeStatus::Set(std::string mode, Time when) {
  std::unique_lock lock(mu_);
  state_.Mode = std::move(mode);
  state_.LastChange = when;
}

// Leaves client_ and httpTransport_ null; NewCluster fills both before it hands the object out.
// The clock pointer is dereferenced here, so it must already be set.
Cluster::Cluster(std::shared_ptr<ConfigurationCreator> config, logging::Service& logs, ClusterOptions options)
    : clock_(*options.clock),
      callTimeout_(options.callTimeout),
      Config(std::move(config)),
      authLog_(logs.MustGetLogger("cluster.auth")),
      updateLog_(logs.MustGetLogger("cluster.update")),
      loggerEventsLog_(logs.MustGetLogger("cluster.logger-events")),
      coordinatorStatus_(sorveldb::CoordinatorTracker()),
      agencyCache_(std::make_unique<sorveldb::AgencyCache>(options.agencyPollTimeout)),
      inventoryMonitor_(PackageMetrics().activeTaskWorkers, PackageMetrics().unknownShardMasterTasks) {}

// Defined here because the header only forward-declares AgencyCache, and destroying the unique_ptr
// needs the complete type.
Cluster::~Cluster() = default;

Event Cluster::GetAgencyInventoryChangeTrigger() { return agencyCache_->PlanVersionChange(); }
Event Cluster::GetAgencySyncmasterEndpointsChangeTrigger() { return agencyCache_->SyncmasterEndpointsChange(); }
Event Cluster::PlanVersionChange() { return agencyCache_->PlanVersionChange(); }

Result<std::shared_ptr<Cluster>> NewCluster(std::shared_ptr<ConfigurationCreator> config, logging::Service& logs,
                                            ClusterOptions options) {
  if (config == nullptr) return Failure(New("no configuration"));
  if (options.clock == nullptr) options.clock = &RealClock();
  if (config->GetMaxDocumentSize() < kMinMaxDocumentSize) {
    return Failure(Errorf("MaxDocumentSize is too low (must be higher than {})", kMinMaxDocumentSize));
  }
  PackageMetrics();
  // The constructor is private and open to this friend function only, which std::make_shared could
  // not use; hence the plain new.
  std::shared_ptr<Cluster> c(new Cluster(config, logs, options));
  auto transport = NewMeteredTransport("coordinator");
  if (!transport) return Failure(Wrap(transport.error(), "failed to create the coordinator transport"));
  c->httpTransport_ = *transport;
  // newClient reads Config and updateLog_ from the object, so the object has to exist first. If
  // this fails, the half-built service is destroyed with the last reference to it.
  auto client = c->newClient(config->GetEndpoints(), seconds(60), false, c->httpTransport_);
  if (!client) return Failure(client.error());
  c->client_ = *client;
  return c;
}

Result<std::shared_ptr<sorveldb::Client>> Cluster::newClient(const std::vector<std::string>& endpoints,
                                                                  Duration sync_interval, bool agency_connection,
                                                                  std::shared_ptr<httpclient::Transport> transport) {
  sorveldb::ClientConfig cc;
  cc.Auth = Config;
  cc.TryReAuth = true;
  cc.Endpoints = endpoints;
  cc.Transport = std::move(transport);
  cc.SynchronizeEndpointsInterval = sync_interval;
  cc.UseAgencyConnection = agency_connection;
  cc.Log = updateLog_;
  cc.MaxDocumentSize = Config->GetMaxDocumentSize();
  auto c = sorveldb::InitSorvelDBClient(cc);
  if (!c) return Failure(Wrap(sorveldb::DescribeError(c.error()), "failed to InitSorvelDBClient"));
  return *c;
}

ClusterMode Cluster::Mode() const {
  std::lock_guard lock(modeMu_);
  return mode_;
}

// Makes one attempt, bounded by callTimeout_. An answer naming an unsupported mode is an error
// too, so Run keeps retrying it like a failed request, although the coordinator has by then been
// tracked as answering.
Result<ClusterMode> Cluster::detectClusterMode(const Context& ctx) {
  CancelScope call(WithTimeout(ctx, callTimeout_));
  GaugedCall waiting(call.ctx());
  auto mode = sorveldb::GetClusterMode(call.ctx(), *client_);
  coordinatorStatus_.Track(updateLog_, mode ? Error() : mode.error());
  if (!mode) return Failure(Wrap(mode.error(), "Could not determine cluster mode"));
  if (*mode != sorveldb::kClusterModeFull && *mode != sorveldb::kClusterModeResilientSingle) {
    return Failure(Errorf("detected cluster mode is not supported: {}", *mode));
  }
  return mode;
}

Result<void> Cluster::Run(const Context& ctx, bool is_worker) {
  GaugedLoop loop(ctx);
  for (;;) {
    auto mode = detectClusterMode(ctx);
    if (mode) {
      {
        // The lock covers the assignment alone, so readers of the mode do not wait for the log
        // line below.
        std::lock_guard lock(modeMu_);
        mode_ = *mode;
      }
      updateLog_.Info().Msgf("Detected cluster mode {}", *mode);
      break;
    }
    updateLog_.Info().Err(mode.error()).Msg("Cannot determine cluster mode. Retrying soon");
    if (Park(loop, ctx, kModeRetry) == trigger::Action::ContextDone) return Failure(ctx.Err());
  }

  // The loops end on the same cancellation as the main loop; none of them
  // ends on a failure of its own. The gauged ones count on the gauge from
  // here, before their threads run, so that a test never sees the main loop
  // parked while one of them has not joined yet.
  TaskGroup loops(ctx);
  GoLoop(loops, [this](const Context& c) {
    runAgencyCache(c);
    return Ok();
  });
  if (is_worker) {
    // Started with Go instead of GoLoop, so it is not one of the loops that the tests expect on
    // the gauge: three on a worker, counting the main loop.
    loops.Go([this](const Context& c) {
      (void)inventoryMonitor_.run(c, *this, updateLog_);
      return Ok();
    });
    GoLoop(loops, kWaitingStackBytes, [this](const Context& c) {
      runServerMode(c);
      return Ok();
    });
  }
  auto result = runMainLoop(loop, ctx, is_worker);
  // The loops capture this, so they must have ended before Run returns and the caller may drop the
  // cluster. Their own results carry nothing; the answer is the main loop's.
  loops.Cancel();
  (void)loops.Wait();
  return result;
}

Result<void> Cluster::runMainLoop(GaugedLoop& loop, const Context& ctx, bool is_worker) {
  Duration delay{0};
  bool force = false;
  for (;;) {
    logClusterVersion(ctx);
    bool failed = false;
    bool due = force || agencyClientOutdated() || dbserversInfoOutdated();
    force = false;
    if (due) {
      // Stays empty when this is not a worker. On a worker it is set whenever the health is read,
      // because a failed read of the known servers skips the rest of the pass.
      std::optional<ServersKnown> known;
      if (is_worker) {
        auto k = getKnownServers(ctx);
        if (!k) {
          updateLog_.Warn().Err(k.error()).Msg("getKnownServers failed");
          failed = true;
        } else {
          known = std::move(*k);
        }
      }
      if (!failed) {
        auto health = getHealth(ctx);
        if (!health) {
          updateLog_.Warn().Err(health.error()).Msg("getHealth failed");
          failed = true;
        } else {
          (void)updateDBServerInfo(*health, known);
          // The server list is already updated at this point, so a failure here costs only the
          // agency client and makes the next pass come later.
          if (auto a = updateAgency(*health); !a) {
            updateLog_.Warn().Err(a.error()).Msg("Failed to update agency");
            failed = true;
          }
        }
      }
    }
    if (failed) {
      // Grows by half for each failure in a row: from 0 the clamp gives 5 s, then 7.5, 11.25,
      // 16.875, 25.3125 and from there 30 s. One pass without a failure, even one with nothing
      // due, brings it back to 5 s.
      delay = std::clamp(Duration(static_cast<Duration::rep>(static_cast<double>(delay.count()) * 1.5)),
                         kMinPassDelay, kMaxPassDelay);
    } else {
      delay = kMinPassDelay;
    }
    cleanupBasicAuthCache();
    switch (Park(loop, ctx, delay, &updateClusterHealth_)) {
      case trigger::Action::ContextDone:
        return Failure(ctx.Err());
      case trigger::Action::Triggered:
        // Makes the next pass due even when neither the agency client nor the server list is
        // outdated; the flag is cleared as soon as that pass has read it.
        force = true;
        break;
      case trigger::Action::Expired:
        break;
    }
  }
}

Result<::vivodareze::quorvex::v2::sorveldb::ClusterHealth> Cluster::getHealth(const Context& ctx) {
  CancelScope call(WithTimeout(ctx, callTimeout_));
  GaugedCall waiting(call.ctx());
  auto health = client_->ClientV2()->Health(call.ctx());
  if (!health) {
    PackageMetrics().serversUpdates->WithLabelValues({"failed"}).Inc();
    coordinatorStatus_.Track(updateLog_, health.error());
    return Failure(Wrap(sorveldb::DescribeError(health.error()), "Cluster failed"));
  }
  coordinatorStatus_.Track(updateLog_, Error());
  return health;
}

std::string Cluster::GetVersion() const {
  std::shared_lock lock(versionMu_);
  if (!lastVersion_) return "";
  return lastVersion_->Version.String();
}

// Asks for the version at most once in 60 s after a success. A failed request leaves
// versionLastCheck_ alone, so the next pass asks again. No lock is held during the request.
void Cluster::logClusterVersion(const Context& ctx) {
  Time now = clock_.Now();
  {
    std::shared_lock lock(versionMu_);
    if (versionLastCheck_ != Time{} && now - versionLastCheck_ < kVersionCheckInterval) return;
  }
  ::vivodareze::quorvex::v2::sorveldb::GetVersionOptions opts{.Details = true};
  CancelScope call(WithTimeout(ctx, callTimeout_));
  GaugedCall waiting(call.ctx());
  auto info = client_->ClientV2()->VersionWithOptions(call.ctx(), &opts);
  coordinatorStatus_.Track(updateLog_, info ? Error() : info.error());
  if (!info) return;

  bool changed = false;
  bool log = false;
  {
    std::unique_lock lock(versionMu_);
    versionLastCheck_ = now;
    changed = !lastVersion_ || !(*lastVersion_ == *info);
    if (changed) lastVersion_ = *info;
    // An unchanged version is logged again once 24 hours have passed since the last line, not
    // since the last check.
    log = changed || now - versionLastLog_ >= kVersionRelogInterval;
    if (log) versionLastLog_ = now;
  }
  if (!log) return;
  auto line = updateLog_.Info();
  line.Str("server", info->Server);
  for (const auto& [key, value] : info->Details) line.Str(key, value.text);
  line.Msgf("Cluster version: {}", info->Version.String());
}

Result<sorveldb::DatabaseInventory> Cluster::DatabaseInventory(const Context& ctx, const std::string& database) {
  return sorveldb::GetDatabaseInventory(ctx, *client_, Mode(), database);
}

}  // namespace vivodareze::services::cluster
