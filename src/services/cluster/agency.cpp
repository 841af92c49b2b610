// The agency side of the cluster service: the agency client that follows the
// cluster's agents, the agency-cache loop, the known servers and the
// server-mode loop that the cache's read-only flag wakes.
#include <algorithm>

#include "agencykit/cache/discovery.h"
#include "pkg/backoff/error_backoff.h"
#include "pkg/sorveldb/agency_cache.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/status_tracker.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "platform/url/endpoint.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/cluster/cluster.h"
#include "services/cluster/metrics.h"
#include "services/cluster/park.h"
#include "services/cluster/transport.h"

namespace vivodareze::services::cluster {

namespace {

// The client counts as outdated only when more than this has passed since the last successful
// updateAgency; exactly 15 seconds is still current.
constexpr Duration kAgencyOutdated = seconds(15);
// How long the agency-cache loop sleeps while no agent is known; a health
// refresh that finds agents wakes it earlier.
constexpr Duration kNoAgentsWait = seconds(5);
constexpr Duration kServerModeFirstRead = std::chrono::milliseconds(1);
constexpr Duration kServerModeMinRetry = seconds(2);
constexpr Duration kServerModeMaxRetry = seconds(30);
constexpr Duration kServerModeRefresh = seconds(30);

// Gives one comma-separated text, used to compare two endpoint lists.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

}  // namespace

// Picks the agents out of a health report and makes a new client only when their endpoints differ
// from those in use. On any failure the previous client, endpoints and check time stay as they
// were.
Result<std::shared_ptr<quorvex::agency::Agency>> Cluster::updateAgency(
    const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health) {
  std::vector<std::string> endpoints;
  for (const auto& [id, server] : health.Health) {
    if (server.Role == ::vivodareze::quorvex::v2::sorveldb::ServerRoleAgent) {
      endpoints.push_back(url::FixupEndpointURLScheme(server.Endpoint));
    }
  }
  if (endpoints.empty()) {
    PackageMetrics().agentsUpdates->WithLabelValues({"none"}).Inc();
    return Failure(New("No good agents found"));
  }
  // Sorted so that the same agents reported in another order do not look like a change and cause a
  // new client.
  std::sort(endpoints.begin(), endpoints.end());

  std::unique_lock lock(agencyMu_);
  if (agencyClient_ == nullptr || Join(endpoints) != Join(agencyEndpoints_)) {
    auto transport = NewMeteredTransport("agency");
    if (!transport) return Failure(Wrap(transport.error(), "newClient failed"));
    auto c = newClient(endpoints, Duration(0), true, *transport);
    if (!c) return Failure(Wrap(c.error(), "newClient failed"));
    agencyClient_ = (*c)->Agency();
    agencyEndpoints_ = endpoints;
    updateLog_.Debug().Strs("endpoints", endpoints).Msg("Found agents");
    PackageMetrics().agentsUpdates->WithLabelValues({"success"}).Inc();
    PackageMetrics().agents->Set(static_cast<double>(endpoints.size()));
  }
  // The time moves forward even when the endpoints are unchanged, since the agents have just been
  // confirmed.
  agencyLastCheck_ = clock_.Now();
  return agencyClient_;
}

// Returns the existing client, or builds the first one from a fresh health report. The shared lock
// must be released before that, because updateAgency takes the same mutex exclusively.
Result<std::shared_ptr<quorvex::agency::Agency>> Cluster::Agency(const Context& ctx) {
  {
    std::shared_lock lock(agencyMu_);
    if (agencyClient_ != nullptr) return agencyClient_;
  }
  auto health = getHealth(ctx);
  if (!health) return Failure(Wrap(health.error(), "getHealth failed"));
  auto a = updateAgency(*health);
  if (!a) return Failure(Wrap(a.error(), "updateAgency failed"));
  return a;
}

bool Cluster::agencyClientOutdated() const {
  std::shared_lock lock(agencyMu_);
  return clock_.Now() - agencyLastCheck_ > kAgencyOutdated;
}

Result<quorvex::ConnectionPtr> Cluster::getAgencyLeaderConn(const Context& ctx) {
  auto a = Agency(ctx);
  if (!a) return Failure(Wrap(a.error(), "could not get Agency client"));
  return (*a)->Connection();
}

Result<ServersKnown> Cluster::getKnownServers(const Context& ctx) {
  auto a = Agency(ctx);
  if (!a) return Failure(Wrap(a.error(), "failed to get agency client"));
  ServersKnown known;
  // The timeout starts after the client was obtained, so it limits the key read alone.
  CancelScope call(WithTimeout(ctx, callTimeout_));
  auto r = (*a)->ReadKey(call.ctx(), quorvex::agency::Key{"sorvel", "Current", "ServersKnown"},
                         quorvex::TargetOf(&known));
  if (!r) return Failure(r.error());
  return known;
}

void Cluster::runAgencyCache(const Context& ctx) {
  GaugedLoop loop(ctx);
  backoff::ErrorBackoff backoff(seconds(5), seconds(30), 1.3, true);
  agencykit::cache::DriverV1DiscoveryAdapter discovery(
      [this](const Context& c) { return getAgencyLeaderConn(c); });
  for (;;) {
    std::string endpoint;
    {
      // The endpoint is copied under the lock and used after its release, so a slow refresh does
      // not block those who need the agency client.
      std::unique_lock lock(agencyMu_);
      if (!agencyEndpoints_.empty()) endpoint = agencyEndpoints_.front();
    }
    Duration delay = kNoAgentsWait;
    if (!endpoint.empty()) {
      auto r = agencyCache_->Refresh(quorvex::WithEndpoint(ctx, endpoint), discovery);
      Error err = r ? Error() : r.error();
      // Called on success too, with an empty error, so the tracker sees every outcome.
      sorveldb::AgencyTracker().Track(updateLog_, err);
      if (err) {
        updateLog_.Error().Err(err).Msg("Failed to refresh the agency cache");
      } else {
        backoff.Reset();
      }
      delay = backoff.Next(err);
    }
    if (Park(loop, ctx, delay, &updateClusterHealth_) == trigger::Action::ContextDone) return;
  }
}

// Reads the server mode and publishes it until the context ends. A change signal from the agency
// cache cuts the wait short; otherwise the timer sets the pace.
void Cluster::runServerMode(const Context& ctx) {
  GaugedLoop loop(ctx);
  Duration delay = kServerModeFirstRead;
  bool signal_seen = false;
  std::string cached;
  for (;;) {
    {
      TimerCase timer(ctx.clock(), delay);
      EventCase signal(agencyCache_->ServerModeChange());
      ContextCase done(ctx);
      // The result is the position in this list: 0 for the ended context, 1 for the signal, and
      // the timer falls to the default.
      switch (loop.Park({&done, &signal, &timer})) {
        case 0:
          return;
        case 1:
          timer.Stop();
          // Stays set across failed reads, so the next successful read publishes the mode even if
          // its text is unchanged.
          signal_seen = true;
          break;
        default:
          break;
      }
    }
    CancelScope call(WithTimeout(ctx, callTimeout_));
    auto mode = [&] {
      GaugedCall waiting(call.ctx());
      return client_->ClientV2()->ServerMode(call.ctx());
    }();
    if (!mode) {
      // From the initial 1 ms the first failure gives 2 s, then 3 s, 4.5 s and so on up to 30 s.
      // After a successful read the delay is already 30 s, so the next failure stays at the limit
      // and is logged at once.
      delay = std::clamp(Duration(static_cast<Duration::rep>(static_cast<double>(delay.count()) * 1.5)),
                         kServerModeMinRetry, kServerModeMaxRetry);
      if (delay >= kServerModeMaxRetry) updateLog_.Warn().Err(mode.error()).Msg("ServerMode failed");
      continue;
    }
    // The cached text starts empty, so the first non-empty mode read counts as a change.
    if (signal_seen || mode->String() != cached) {
      updateLog_.Info()
          .Str("mode", mode->String())
          .Str("old-mode", cached)
          .Bool("triggered", signal_seen)
          .Msg("server mode changed");
      serverMode_->Set(mode->String(), clock_.Now());
      cached = mode->String();
      signal_seen = false;
    }
    delay = kServerModeRefresh;
  }
}

}  // namespace vivodareze::services::cluster
