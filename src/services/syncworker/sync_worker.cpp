/*
 * Turns checked settings into a worker, wires its services, configures it from a master and then
 * runs its loops side by side. Run drives the order: wiring first, then configuration, then the
 * loops, and only then does the running flag open the guarded operations. Since the services are
 * wired before a queue or cluster exists, they get callbacks that look these up when called and
 * fail with 503 until configuration has stored them. That state sits behind one mutex, the
 * registration behind another, while the running flag and the lease end are atomics.
 */
#include "services/syncworker/sync_worker.h"

#include <fmt/format.h>

#include "certificates/files.h"
#include "certificates/tls.h"
#include "client/client_http.h"
#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/hostid/hostid.h"
#include "pkg/retry/retry.h"
#include "platform/runtime/task_group.h"
#include "services/syncworker/lease_gate.h"
#include "services/syncworker/metrics.h"
#include "services/syncworker/registration_token.h"

namespace vivodareze::services::syncworker {

const Error ErrRegistrationHasChanged = New("Registration returned by master has changed");

namespace {

// The three limits nest: each attempt gets 5 s, the attempts of one fetch share 60 s, and the
// whole configuration, with its queue and cluster, gets 120 s. A fetch that fails after its full
// 60 s therefore still leaves time for another round.
constexpr Duration kConfigureTimeout = seconds(120);
constexpr Duration kConfigureFetchTimeout = seconds(60);
constexpr Duration kConfigureCallTimeout = seconds(5);
constexpr Duration kTaskMessageTimeout = seconds(3600);

// The masters' CA certificate from its file; empty for no file.
Result<std::string> ReadMasterCA(const std::string& path) {
  // No path is a success with an empty string, which MasterTLSConfig reads as the choice of the
  // system's roots.
  if (path.empty()) return std::string();
  auto pem = certificates::ReadFile(path);
  if (!pem) return Failure(WithMessage(pem.error(), fmt::format("Cannot read master CA certificate file '{}'", path)));
  // The pool is built only to prove that the file parses, so a bad file stops construction instead
  // of surfacing at the first handshake. The PEM text itself is returned.
  auto pool = certificates::LoadCertPool(*pem);
  if (!pool || !*pool) {
    return Failure(Errorf("Master CA certificate file '{}' holds no certificate", path));
  }
  return *pem;
}

}  // namespace

client::TLSConfig MasterTLSConfig(const std::string& ca_pem) {
  client::TLSConfig tls;  // never skips verification
  // TLSAuth stays unset for an empty string, so that no empty CA is passed on as if one had been
  // named.
  if (!ca_pem.empty()) tls.TLSAuth = tasks::TLSAuthentication{.CACertificate = ca_pem};
  return tls;
}

// Everything that can be refused is checked before the worker exists, and the first failure is the
// one returned. No master is contacted here; that begins with Run.
Result<std::shared_ptr<SyncWorker>> NewSyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config) {
  if (config.MasterEndpoint.empty()) return Failure(New("Master endpoint not set"));
  if (auto r = config.MasterEndpoint.Validate(); !r) {
    return Failure(Errorf("Invalid master endpoint: {}", r.error().Text()));
  }
  if (config.MyEndpoint.empty()) return Failure(New("Own endpoint not set"));
  if (auto r = client::Endpoint{config.MyEndpoint}.Validate(); !r) {
    return Failure(Errorf("Invalid server endpoint: {}", r.error().Text()));
  }
  auto ca = ReadMasterCA(config.MasterCACertFile);
  if (!ca) return Failure(ca.error());
  auto token = NewRegistrationToken();
  if (!token) return Failure(token.error());
  // Must come before construction: the constructor binds a reference to *TimeSource, so a null
  // pointer may not reach it.
  if (deps.TimeSource == nullptr) deps.TimeSource = &RealClock();
  Metrics();  // registered with the first worker

  // The constructor is private, which rules out make_shared. The worker must be owned by a
  // shared_ptr because configureWorker calls shared_from_this.
  std::shared_ptr<SyncWorker> w(new SyncWorker(std::move(deps), std::move(config)));
  w->master_ca_pem_ = std::move(*ca);
  w->master_auth_token_ = std::move(*token);
  return w;
}

// Members are initialized in the order of their declaration, not of this list. config_ and deps_
// must stay declared ahead of clock_, client_cache_, tasks_ and direct_mq_, which read from them;
// the parameters themselves have been moved from by then.
SyncWorker::SyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(*deps_.TimeSource),
      client_cache_(clock_),
      host_id_(hostid::GetHostID()),
      tasks_(config_.MaxInitialSyncTasks, clock_),
      direct_mq_(clock_) {
  if (deps_.LogService) {
    worker_log_ = deps_.LogService->MustGetLogger("worker");
    registration_log_ = deps_.LogService->MustGetLogger("worker.registration");
  }
}

SyncWorker::~SyncWorker() = default;

// ---- Start-up ---------------------------------------------------------------

Result<void> SyncWorker::wire() {
  client::TLSConfig tls = MasterTLSConfig(master_ca_pem_);
  auto master = client::NewVivodaRezeClient(config_.MasterEndpoint, false, true,
                                            client::AuthenticationConfig{.JWTSecret = config_.MasterJWTSecret}, &tls,
                                            {host_id_});
  if (!master) return Failure(master.error());
  // Set before the services are initialized, since both the status and the task service receive
  // this client.
  master_client_ = *master;

  logging::Service* logs = deps_.LogService.get();
  statuses_.Initialize(logs, master_client_);
  // Worker ID, cluster and queue do not exist yet at this point, so the task service gets
  // functions that fetch the current value on each call rather than the values.
  tasks_.Initialize(TaskServiceSetup{
      .LogService = logs,
      .PublisherLog = deps_.PublisherLog,
      .MasterClient = master_client_,
      // The status service outlives the task service and its runners (member
      // order), so the runners hold it without owning it.
      .Status = std::shared_ptr<client::StatusAPI>(&statuses_, [](client::StatusAPI*) {}),
      .Callbacks =
          TaskServiceCallbacks{
              .getWorkerID = [this] { return getWorkerID(); },
              .getServerID = [this] { return getServerID(); },
              .getCluster = [this] { return getCluster(); },
              .getLocalMQ = [this] { return getLocalMQ(); },
              .createRemoteMQ =
                  [this](const Context& c, const client::Endpoint& endpoints, const tasks::TLSAuthentication& auth) {
                    return createRemoteMQ(c, endpoints, auth);
                  },
              .getReplicationFactorLimits =
                  [this] {
                    // One lock covers both limits, so a caller gets a pair from the same
                    // configuration.
                    std::lock_guard lock(configured_mu_);
                    return std::pair{min_replication_factor_, max_replication_factor_};
                  },
              .getExcludeRootUserSync =
                  [this] {
                    std::lock_guard lock(configured_mu_);
                    return exclude_root_user_;
                  },
          },
      .MessageTimeout = kTaskMessageTimeout,
      .Runners = deps_.TaskRunners,
  });
  direct_mq_.Initialize(logs, [this] { return getLocalMQ(); }, config_.DirectMQFetchMessagesTimeout);

  return Ok();
}

Result<void> SyncWorker::Run(const Context& ctx) {
  // Wiring is done once and its failure ends the run, whereas configureWorker below is retried as
  // a whole.
  VZ_TRY(wire());

  worker_log_.Info().Msg("Fetching configuration from master");
  // Ends at once with the run's context: a worker told to stop does not
  // keep asking for its configuration.
  auto configured = retry::RetryWithContext(
      ctx, [&](const Context& attempt) { return configureWorker(attempt, config_.MyEndpoint); }, kConfigureTimeout);
  if (!configured) return configured;

  worker_log_.Info().Msg("Starting normal operations");
  TaskGroup group(ctx);
  group.Go([this](const Context& c) { return runRegistrationLoop(c); });
  group.Go([this](const Context& c) { return tasks_.RunTaskValidation(c); });
  group.Go([this](const Context& c) {
    tasks_.RunRenewTokens(c);
    return Ok();
  });
  group.Go([this](const Context& c) {
    statuses_.RunStatusLoop(c);
    return Ok();
  });
  if (config_.SynchronizeMasterEndpoints) {
    group.Go([this](const Context& c) { return runSynchronizeMasterEndpointsLoop(c); });
  }
  // Set after configuration has succeeded, so an admitted operation finds the queue and cluster in
  // place. The loops have already been started, so a first registration may precede this store.
  running_.store(1);
  auto r = group.Wait();
  // Cleared only after the group has finished, so operations are still admitted while the loops
  // wind down and refused afterwards.
  running_.store(0);
  return r;
}

// One attempt of the retry in Run. Each attempt starts over with a new fetch, and a queue or
// cluster stored by an earlier attempt is replaced.
Result<void> SyncWorker::configureWorker(const Context& ctx, const std::string& endpoint) {
  log::Logger log = logging::With(ctx, worker_log_).Logger();
  client::WorkerConfiguration conf;
  auto fetched = retry::RetryWithContext(
      ctx,
      [&](const Context& c) -> Result<void> {
        // Both calls below share this one deadline: if the endpoint refresh takes 4 s,
        // ConfigureWorker has 1 s left.
        CancelScope call(WithTimeout(c, kConfigureCallTimeout));
        auto synced = master_client_->SynchronizeMasterEndpoints(call);
        if (!synced) return Failure(synced.error());
        auto got = master_client_->Master().ConfigureWorker(call, endpoint);
        if (!got) return Failure(got.error());
        conf = std::move(*got);
        return Ok();
      },
      kConfigureFetchTimeout);
  if (!fetched) {
    log.Error().Err(fetched.error()).Msg("ConfigureWorker failed");
    return fetched;
  }
  // Has to precede the reads below: a replication limit that the master sends as 0 becomes 1 for
  // the minimum and 2147483647 for the maximum.
  conf.SetDefaults();
  // Only the masked form may be logged, as the configuration carries the cluster's JWT secret, the
  // server key and queue credentials.
  registration_log_.Info().Msgf("Worker configured: {}", conf.AsMaskedString());

  auto mq = deps_.CreateLocalMessageQueue();
  if (!mq) {
    log.Error().Err(mq.error()).Msg("CreateMessageQueue failed");
    return Failure(mq.error());
  }
  {
    // The factory ran outside the lock, which is held just for the assignments, so callbacks are
    // not blocked while a queue is being made.
    std::lock_guard lock(configured_mu_);
    local_mq_ = *mq;
    min_replication_factor_ = conf.Cluster.MinReplicationFactor;
    max_replication_factor_ = conf.Cluster.MaxReplicationFactor;
    exclude_root_user_ = conf.Cluster.ExcludeRootUser;
  }
  log.Info().Msg("Created local MQ");

  auto cluster = deps_.CreateClusterService(conf);
  if (!cluster) {
    log.Error().Err(cluster.error()).Msg("CreateClusterService failed");
    return Failure(cluster.error());
  }
  {
    std::lock_guard lock(configured_mu_);
    cluster_ = *cluster;
  }
  // Kept as the last step: nothing after it can fail, so a retry does not start a second server.
  // Requests that arrive before Run sets the flag get 503.
  if (deps_.StartHTTPServer) deps_.StartHTTPServer(shared_from_this(), conf, master_auth_token_);
  log.Debug().Msg("configured worker");
  return Ok();
}

// ---- The guard and the operations -----------------------------------------

Result<void> SyncWorker::assertRunning() {
  // Checked at entry only; an operation that has passed continues even if the flag is cleared
  // meanwhile.
  if (running_.load() != 1) return Failure(WithMessage(client::ServiceUnavailableError, "worker not in running phase"));
  return Ok();
}

Result<void> SyncWorker::Health(const Context&) { return assertRunning(); }

Result<void> SyncWorker::Configure(const Context& ctx, const std::string& jwt_secret) {
  VZ_TRY(assertRunning());
  std::shared_ptr<cluster::ConfigurationCreator> config;
  {
    std::lock_guard lock(configured_mu_);
    // The pointer is copied under the lock and used after its release, so SetJWTSecret runs
    // without blocking the callbacks and the object stays alive.
    config = cluster_.Config;
  }
  if (!config) return Failure(WithMessage(client::ServiceUnavailableError, "cluster not yet configured"));
  config->SetJWTSecret(jwt_secret);
  logging::With(ctx, worker_log_).Logger().Info().Msg("JWT cluster secret has been changed");
  return Ok();
}

Result<void> SyncWorker::StartTask(const Context& ctx, const client::StartTaskRequest& request) {
  VZ_TRY(assertRunning());
  return tasks_.StartTask(ctx, request);
}

Result<void> SyncWorker::StopTask(const Context& ctx, const std::string& task_id) {
  VZ_TRY(assertRunning());
  return tasks_.StopTask(ctx, task_id);
}

Result<void> SyncWorker::SetDirectMQTopicToken(const Context& ctx, const std::string& channel,
                                               const std::string& token, Duration ttl) {
  VZ_TRY(assertRunning());
  return direct_mq_.SetDirectMQTopicToken(ctx, channel, token, ttl);
}

Result<std::vector<services::mqueue::direct::DirectMQMessage>> SyncWorker::GetDirectMQMessages(const Context& ctx,
                                                                            const std::string& channel) {
  VZ_TRY(assertRunning());
  return direct_mq_.GetDirectMQMessages(ctx, channel);
}

void SyncWorker::HoldDirectMQMessages(const Context& ctx, const std::string& channel,
                                      services::mqueue::direct::FetchDone done) {
  // A refusal also goes through done, on the caller's thread and before this method returns, so a
  // caller must be ready for its callback to run inside the call.
  if (auto running = assertRunning(); !running) return done(Failure(running.error()));
  direct_mq_.HoldDirectMQMessages(ctx, channel, std::move(done));
}

Result<void> SyncWorker::CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) {
  VZ_TRY(assertRunning());
  return direct_mq_.CommitDirectMQMessage(ctx, channel, offset);
}

bool SyncWorker::IsDirectMQTokenValid(const std::string& channel, const std::string& token) {
  if (running_.load() != 1) return false;
  return direct_mq_.IsDirectMQTokenValid(channel, token);
}

// ---- Callbacks for the task service ---------------------------------------

std::string SyncWorker::getWorkerID() {
  // A shared lock lets readers run in parallel; the string is copied out before it is released.
  std::shared_lock lock(registration_mu_);
  return worker_id_;
}

int64_t SyncWorker::getServerID() {
  std::shared_lock lock(registration_mu_);
  return server_id_;
}

Result<std::shared_ptr<cluster::Cluster>> SyncWorker::getCluster() {
  std::lock_guard lock(configured_mu_);
  if (!cluster_.Cluster) return Failure(WithMessage(client::ServiceUnavailableError, "cluster not yet configured"));
  return cluster_.Cluster;
}

Result<std::shared_ptr<services::mqueue::MessageQueue>> SyncWorker::getLocalMQ() {
  std::lock_guard lock(configured_mu_);
  if (!local_mq_) return Failure(WithMessage(client::ServiceUnavailableError, "message queue not yet configured"));
  return local_mq_;
}

Result<std::shared_ptr<services::mqueue::MessageQueue>> SyncWorker::createRemoteMQ(const Context& ctx,
                                                                         const client::Endpoint& endpoints,
                                                                         const tasks::TLSAuthentication& auth) {
  // Only the endpoints and authentication of the queue are filled in; the rest of this
  // configuration keeps its default values.
  client::WorkerConfiguration conf;
  conf.MessageQueue.Config.Endpoints = endpoints;
  conf.MessageQueue.Config.Authentication = auth;
  auto mq = deps_.CreateRemoteMessageQueue(ctx, conf, client_cache_);
  if (!mq) return Failure(WithMessage(mq.error(), "CreateRemoteMessageQueue failed"));
  // The task service stops and joins every runner before the worker goes.
  return WithLease(*mq, [this] { return leaseHeld(); });
}

bool SyncWorker::leaseHeld() {
  // The comparison is strict and in nanoseconds: with a lease until 160 s, a fetch at 159 s passes
  // and one at exactly 160 s does not. Before the first registration the limit is the largest
  // value, so the answer is true. The atomic keeps this check free of registration_mu_.
  return clock_.Now().time_since_epoch().count() < lease_until_ns_.load();
}

}  // namespace vivodareze::services::syncworker
