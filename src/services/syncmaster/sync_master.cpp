/*
 * Builds the sync master, runs its long-lived tasks and keeps the small state they share.
 * NewSyncMaster checks the configuration, fills gaps in the dependencies and derives the server ID
 * before the object exists; nothing runs until Run, which initialises the proxy and then waits on
 * one task group. Callbacks from the task and worker side only schedule a delayed wake of the
 * leader services. The leader's ID and the endpoints have separate locks, and the CA certificate
 * is read on demand and cached.
 */
#include "services/syncmaster/sync_master.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "certificates/keyfile.h"
#include "client/client_http.h"
#include "client/status_error.h"
#include "pkg/hostid/hostid.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/go_loop.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/terminal/humanize.h"
#include "services/syncmaster/metrics.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr Duration kListenerPause = seconds(1);

// Fills all six slots, since Run and the listener methods call the services without a null check.
// Services that are already set stay as they are.
void FillMissing(LeaderServices& services) {
  LeaderServices idle = NewLeaderServices();
  if (!services.mq) services.mq = idle.mq;
  if (!services.workers) services.workers = idle.workers;
  if (!services.tasks) services.tasks = idle.tasks;
  if (!services.synchronization) services.synchronization = idle.synchronization;
  if (!services.directMQ) services.directMQ = idle.directMQ;
  if (!services.directMQProxy) services.directMQProxy = idle.directMQProxy;
}

}  // namespace

// The same endpoint and host give the same ID after a restart, while two masters on one host
// differ by their endpoints.
std::string ComputeServerID(const std::string& endpoint, const std::string& hostID) {
  const std::string input = endpoint + "/" + hostID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros (10 becomes "0a"), so 16 bytes always give 32
  // characters.
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<std::shared_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config) {
  if (config.ServerEndpoint.empty()) return Failure(New("Server endpoints not set"));
  if (auto v = client::Endpoint{config.ServerEndpoint}.Validate(); !v) return Failure(v.error());
  if (auto v = config.MasterEndpoint.Validate(); !v) return Failure(v.error());
  if (auto v = config.Validate(); !v) return Failure(v.error());
  if (!deps.LogService || !deps.Cluster) return Failure(New("sync master dependencies missing"));
  // Has to come before the constructor, which dereferences the clock for clientCache_ and
  // listenerCalls_.
  if (deps.clock == nullptr) deps.clock = &RealClock();
  FillMissing(deps.Services);
  (void)PackageMetrics();

  // Computed in a statement of its own, because the constructor call below moves config away.
  std::string serverID = ComputeServerID(config.ServerEndpoint, hostid::GetHostID());
  // The constructor is private and open to this friend function, which rules out std::make_shared.
  auto master =
      std::shared_ptr<SyncMaster>(new SyncMaster(std::move(deps), std::move(config), std::move(serverID)));
  // Goes through the master's members, as deps and serverID have been moved from.
  master->deps_.Cluster->SetAgencyClientID(master->serverID_);
  return master;
}

// Members are initialised in the order of their declaration, not of this list. deps_ must stay
// declared before masterLog_, clientCache_ and listenerCalls_, which read it here.
SyncMaster::SyncMaster(SyncMasterDependencies deps, SyncMasterConfig config, std::string serverID)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      serverID_(std::move(serverID)),
      masterLog_(deps_.LogService->MustGetLogger("master")),
      clientCache_(*deps_.clock),
      listenerCalls_(*deps_.clock) {
  // Seeds the list with this master's own endpoint, so LocalMasterEndpoints has an answer before
  // any other master is discovered.
  localMasters_.endpoint = client::Endpoint{config_.ServerEndpoint};
}

SyncMaster::~SyncMaster() = default;

Result<void> SyncMaster::Run(const Context& ctx) {
  GaugedLoop self(ctx);
  const LeaderServices& s = deps_.Services;
  // A failure here ends Run before any task has started, so there is nothing to cancel or join.
  if (auto init = s.directMQProxy->Initialize(*deps_.LogService, clientCache_, *this); !init) return init;
  listenerCalls_.SetGauge(LoopGaugeOf(ctx));

  TaskGroup group(ctx);
  GoLoop(group, [this](const Context& c) { return run(c); });
  if (!config_.UseFixedSourceEndpoints) {
    // Capturing s by reference holds because it refers into deps_, and Run does not return before
    // group.Wait has. The proxy's loops answer nothing, so they end with Ok and cannot fail the
    // group.
    GoLoop(group, [&s](const Context& c) -> Result<void> {
      s.directMQProxy->RunSynchronizeMasterEndpoints(c);
      return Ok();
    });
  }
  GoLoop(group, [&s](const Context& c) -> Result<void> {
    s.directMQProxy->RunMaintainWorkerCache(c);
    return Ok();
  });
  GoLoop(group, [this](const Context& c) { return updateMasterEndpointLoop(c); });
  GoLoop(group, [this](const Context& c) { return updateEndpointsLoop(c); });
  // The loops end only with the group's context (the run's end, or a failure
  // that cancels it): until then this thread is parked, not running.
  ContextCase ended(group.context());
  self.Park({&ended});
  return group.Wait();
}

// The password check runs against this master's own Cluster, so a follower that knows its leader
// answers without forwarding.
Result<void> SyncMaster::VerifyBasicAuth(const std::string& user, const std::string& password) {
  if (IsLeaderRunning() || !getLeaderEndpoint().empty()) return deps_.Cluster->VerifyAdminRights(user, password);
  return Failure(WithMessage(WithMessage(client::ServiceUnavailableError, "master not in running phase yet"),
                             "leader is not initialized"));
}

void SyncMaster::TLSCertificateExpiresSoon(Time expires) {
  masterLog_.Warn().Msgf("TLS CERTIFICATE IS ABOUT TO EXPIRE. RENEW NOW. (Expires {})",
                         terminal::RelativeTime(expires, deps_.clock->Now()));
}

client::Endpoint SyncMaster::LocalMasterEndpoints(bool internal) {
  // The configuration is const after construction and needs no lock; only the discovered list
  // does.
  if (!internal && !config_.MasterEndpoint.empty()) return config_.MasterEndpoint;
  std::shared_lock lock(localMasters_.mutex);
  return localMasters_.endpoint;
}

Result<std::string> SyncMaster::CACertificate() {
  if (config_.TLSKeyFile.empty()) return std::string();
  // Held while the file is read, so concurrent first callers wait for one read instead of each
  // doing their own. A failure is not kept, and the next call tries again. After a success the
  // file is not read again, so a changed keyfile goes unnoticed until a restart.
  std::lock_guard lock(caCertificate_.mutex);
  if (!caCertificate_.caCertificate.empty()) return caCertificate_.caCertificate;
  auto ca = certificates::ExtractCACertificateFromKeyFile(config_.TLSKeyFile);
  if (!ca) return Failure(ca.error());
  caCertificate_.caCertificate = *ca;
  return *ca;
}

Result<std::shared_ptr<client::API>> SyncMaster::CreateMasterClient() {
  auto ca = CACertificate();
  // Without a readable CA no client is made, rather than one that lacks the certificate.
  if (!ca) return Failure(ca.error());
  client::TLSConfig tls;
  tls.TLSAuth = tasks::TLSAuthentication{.CACertificate = *ca};
  client::AuthenticationConfig auth{.JWTSecret = config_.MasterJWTSecret};
  return client::NewVivodaRezeClient(LocalMasterEndpoints(true), false, true, auth, &tls);
}

bool SyncMaster::IsTopicInUse(const std::string& topic) {
  return deps_.Services.tasks->IsTopicInUse(topic) || deps_.Services.synchronization->IsTopicInUse(topic);
}

void SyncMaster::TasksCancelledOrStopped() {
  listenerCalls_.After(kListenerPause, [this] { deps_.Services.synchronization->FireUpdate(); });
}

void SyncMaster::WorkerRegisteredOrUnregistered() {
  listenerCalls_.After(kListenerPause, [this] {
    deps_.Services.tasks->TriggerUpdate();
    deps_.Services.synchronization->FireUpdate();
  });
}

// Answers a copy made under the lock, so the caller's string does not change when the election
// stores a new ID.
std::string SyncMaster::getCurrLeaderServerID() const {
  std::shared_lock lock(leaderMutex_);
  return currLeaderServerID_;
}

void SyncMaster::setCurrLeaderServerID(std::string id) {
  std::unique_lock lock(leaderMutex_);
  currLeaderServerID_ = std::move(id);
}

// Guarded by the mutex of the endpoint list, not by leaderMutex_. The leader's ID and endpoint are
// thus read separately and may stem from different moments.
std::string SyncMaster::getLeaderEndpoint() const {
  std::shared_lock lock(localMasters_.mutex);
  return localMasters_.currentLeaderEndpoint;
}

// An empty endpoint marks the leader as unknown; VerifyBasicAuth then refuses unless this master
// itself leads.
void SyncMaster::setLeaderEndpoint(std::string endpoint) {
  std::unique_lock lock(localMasters_.mutex);
  localMasters_.currentLeaderEndpoint = std::move(endpoint);
}

}  // namespace vivodareze::services::syncmaster
