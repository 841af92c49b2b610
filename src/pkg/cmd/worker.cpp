/*
 * Turns the command line of a sync worker into a running group of services. BindCommand ties the
 * flags to members of the command object, RunWorker checks them and enters the group, and
 * StartWorkerServices hands the sync worker a set of callbacks that read those members later, when
 * the worker has its configuration. The callbacks hold `this` and, where they add tasks, a
 * reference to the group, so both must outlive the worker's run. The create functions combine flag
 * values with what the master's configuration supplies.
 */
#include "pkg/cmd/worker.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "certificates/tls.h"
#include "platform/url/endpoint.h"
#include "internal/version/version.h"
#include "pkg/cmd/listen_address.h"
#include "pkg/cmd/message_queues.h"
#include "pkg/cmd/run_services.h"
#include "pkg/cmd/task_runners.h"
#include "pkg/cmd/worker_api.h"
#include "platform/log/format.h"
#include "platform/terminal/humanize.h"
#include "services/cluster/cluster.h"
#include "services/cluster/config.h"
#include "services/server/server.h"

namespace vivodareze::cmd {

namespace {

// Creates the missing directories of the path with mode 0755; failures are
// left for the open of the file to report.
void MakeDirectories(const std::filesystem::path& dir) {
  // mkdir makes a single level, so the path is grown part by part and parents come first: "/a/b"
  // is tried as "/", "/a" and "/a/b". A level that exists already makes mkdir fail, which is
  // ignored like other failures.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    (void)::mkdir(partial.c_str(), 0755);
  }
}

// The end of validity of the certificate as RFC 3339 text ("unknown" when it
// does not parse).
std::string CertificateExpiry(const client::WorkerHTTPServerConfiguration& server) {
  auto pair = certificates::X509KeyPair(server.Certificate, server.Key);
  if (!pair) return "unknown";
  // The expiry lookup takes whole TLS settings rather than a pair, so the pair is placed in
  // settings made for this call.
  certificates::TLSSettings settings;
  settings.Certificates.push_back(std::move(*pair));
  std::optional<Time> expires = certificates::GetCertificateExpirationDate(&settings);
  return expires ? log::FormatRFC3339(*expires, 0) : "unknown";
}

}  // namespace

// The nested result keeps three outcomes apart: a failure for a bad endpoint, success without a
// URL for an empty text, and success with a URL. Callers must test the outer level before the
// inner one. An unset endpoint is thus no error and leaves the worker without affinity.
Result<std::optional<url::URL>> ParseDBServerAffinity(const std::string& endpoint) {
  if (endpoint.empty()) return std::optional<url::URL>();
  auto u = url::ParseEndpoint(endpoint, true);
  if (!u) return Failure(u.error());
  return std::optional<url::URL>(std::move(*u));
}

RunWorkerCommand::RunWorkerCommand(std::string project_name, const cli::ProcessLogging& logging)
    : BaseRunCommand(std::move(project_name), logging) {}

// The flag set receives pointers into this object, so the object must stay alive and in place
// until the command line is parsed. The base class binds its shared flags first, on the same
// command.
void RunWorkerCommand::BindCommand(cli::Command& cmd) {
  BaseRunCommand::BindCommand(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.String("server.host", &server_.host, "0.0.0.0", "Host address to listen on");
  f.Int("server.port", &server_.port, 8729, "Port to listen on");
  f.String("server.endpoint", &server_.myEndpoint, "", "Endpoint of this instance. Usable within this DC");
  f.String("mq.tracefile", &mq_.traceFile, "", "Path of a file used to store all MQ messages being published");
  f.Uint64("mq.direct-min-usage-allowed", &mq_.direct.minimumUsageAllowed, 268697600,
           "Minimum amount of memory allowed to be used by direct MQ topics (in bytes)");
  f.Duration("mq.direct-fetch-message-timeout", &mq_.direct.fetchMessageTimeout, seconds(5),
             "How long worker should wait for messages in direct MQ channel");
  f.Int("mq.direct-usage-percentage", &mq_.direct.usagePercentage, 25,
        "Percentage of system memory allowed to be used by direct MQ topics (0..100)");
  f.Bool("mq.fixed-source-endpoints", &mq_.useFixedSourceEndpoints, false,
         "If true, syncworker will not update list of remote syncmaster endpoints");
  f.StringList("master.endpoint", &master_.endpoints, {}, "Endpoint of Sync Master to connect");
  f.String("master.cacert", &master_.caCertFile, "",
           "File containing TLS CA certificate, used to verify the TLS certificates of the Sync Masters "
           "(default: the system's trusted roots)");
  f.Int("worker.max-initial-sync-tasks", &maxInitialSyncTasks_, 16,
        "How many tasks can be in initial-sync phase at the same time per worker");
}

// A failed check ends the process through the fatal log line, so the code after this call can rely
// on a non-empty endpoint and a task limit of at least 1. A limit of 0 or -4 is refused.
void RunWorkerCommand::MustVerifyRunFlags() {
  BaseRunCommand::MustVerifyRunFlags();
  if (server_.myEndpoint.empty()) {
    Log().Fatal().Msg("Missing --server.endpoint");
  }
  if (maxInitialSyncTasks_ <= 0) {
    Log().Fatal().Msg("Argument --worker.max-initial-sync-tasks must be greater than 0");
  }
}

// The flags are checked before PreRun, so a bad command line stops the process before the run
// preamble. `run` lives on this stack frame and is captured by reference for the start function.
Result<void> RunWorkerCommand::RunWorker(cli::Command&, const std::vector<std::string>& args) {
  MustVerifyRunFlags();
  RunContext run = PreRun("worker", args);
  RunServices(*this, run, "Failed to run worker services", [this, &run](const Context& ctx, ServiceGroup& group) {
    // This must precede StartWorkerServices, which copies the value into the worker's
    // configuration; setting it afterwards would have no effect on the worker.
    master_.synchronizeEndpoints = true;
    StartWorkerServices(ctx, run.cancel, group);
  });
  return Ok();
}

std::string RunWorkerCommand::Address() const { return ListenAddress(server_.host, server_.port); }

Result<std::shared_ptr<services::mqueue::MessageQueue>> RunWorkerCommand::createLocalMessageQueue() {
  return NewLocalMessageQueue(mq_.direct.minimumUsageAllowed, mq_.direct.usagePercentage, Logging().service.get());
}

// The configuration and the client cache come from the worker at call time; what this command adds
// is the fixed-endpoints flag and its log service.
Result<std::shared_ptr<services::mqueue::MessageQueue>> RunWorkerCommand::createRemoteMessageQueue(
    const Context& ctx, const client::WorkerConfiguration& config, client::ClientCache& cache) {
  return NewRemoteMessageQueue(ctx, config, cache, mq_.useFixedSourceEndpoints, Logging().service.get());
}

Result<services::syncworker::ClusterService> RunWorkerCommand::createCluster(const client::WorkerConfiguration& config) {
  // The cluster's endpoints, secret and size limit come from the master's configuration, while
  // MyEndpoint is this process's own flag. The same shared object goes to NewCluster and back to
  // the caller beside the cluster, so the caller holds the very configuration the cluster was made
  // from.
  auto values = std::make_shared<services::cluster::WorkerConfig>(services::cluster::WorkerConfigValues{
      .Endpoints = config.Cluster.Endpoints,
      .JWTSecret = config.Cluster.JWTSecret,
      .MyEndpoint = server_.myEndpoint,
      .MaxDocumentSize = config.Cluster.MaxDocumentSize,
  });
  auto cluster = services::cluster::NewCluster(values, *Logging().service);
  if (!cluster) return Failure(WithMessage(cluster.error(), "NewCluster failed"));
  return services::syncworker::ClusterService{*cluster, values};
}

// Settings come from three places: the address from the worker's own flags, the certificate and
// key from the master's configuration, and the JWT secret, metrics, monitoring and profiling
// settings from the shared run flags. The bearer token is the one the worker passes in. Building
// the server does not run it; the caller adds it to the group.
std::shared_ptr<services::server::Server> RunWorkerCommand::createWorkerHTTPServer(
    std::shared_ptr<services::syncworker::SyncWorker> worker, const std::string& token,
    std::function<void(Time)> expires_soon, const client::WorkerConfiguration& config) {
  services::server::ServerConfig c;
  c.DisableTLS = server_.disableTLS;
  c.Address = Address();
  c.TLSCertificate = config.HTTPServer.Certificate;
  c.TLSKey = config.HTTPServer.Key;
  c.ProjectVersion = internal::version::ExtractSyncVersion();
  c.ProjectBuild = internal::version::ProjectBuild();
  c.Role = client::RoleWorker;
  c.JWTSecret = MasterJWTSecret();
  c.BearerToken = token;
  c.EnableMetrics = MetricsEnabled();
  c.MonitoringBearerToken = MonitoringBearerToken();
  c.Profile = DebugProfile();
  c.Standalone = false;

  services::server::ServerDependencies deps;
  deps.LogService = Logging().service;
  // The adapter shares ownership of the worker.
  deps.Worker = NewWorkerAPI(std::move(worker));
  deps.TLSCertificateExpiresSoon = std::move(expires_soon);
  return services::server::NewServer(std::move(c), std::move(deps));
}

// Callers get a log they can write to in either case: without a trace file it is a null log, so no
// caller has to test the flag. A path that cannot be resolved or opened ends the process instead
// of returning an error.
std::shared_ptr<services::mqueue::util::PublisherLog> RunWorkerCommand::mustCreatePublisherLog() {
  if (mq_.traceFile.empty()) return services::mqueue::util::NewNullPublisherLog();
  std::error_code ec;
  // Making the path absolute gives it a parent directory to create: "trace.log" alone has an empty
  // parent, but under "/data" it becomes "/data/trace.log" with parent "/data". The error_code
  // overload reports failure through `ec` instead of throwing.
  std::filesystem::path path = std::filesystem::absolute(mq_.traceFile, ec);
  if (ec) {
    Log().Fatal().Err(MakeError<SystemError>(ec.value())).Msg("Failed to create absolute path for publisher trace file");
  }
  MakeDirectories(path.parent_path());
  auto plog = services::mqueue::util::NewFilePublisherLog(path.string());
  if (!plog) {
    Log().Fatal().Err(plog.error()).Msg("Failed to open publisher trace file");
  }
  return *plog;
}

// Prepares the callbacks first, then the configuration and dependencies, and adds the worker to
// the group last. Startup errors met here end the process, so there is no result to return.
void RunWorkerCommand::StartWorkerServices(const Context& ctx, std::function<void()> cancel, ServiceGroup& group) {
  // The certificate the master issued nears its expiry: stop in order, so
  // that the next start fetches a fresh one.
  auto expires_soon = [log = Log(), cancel](Time expires) {
    log.Info().Msgf("TLS Certificate will expire soon ({}). Restarting...", terminal::RelativeTime(expires, RealClock().Now()));
    cancel();
  };
  // The group is captured by reference because the worker calls this later to add a task; the
  // context and the expiry callback are copied and do not depend on this function's frame.
  auto start_http_server = [this, ctx, &group, expires_soon](std::shared_ptr<services::syncworker::SyncWorker> worker,
                                                             const client::WorkerConfiguration& config,
                                                             const std::string& token) {
    // Each start gets a certificate of its own; its end tells which one.
    Log().Info().Str("expires", CertificateExpiry(config.HTTPServer)).Msg("Serving the TLS certificate issued by the master");
    auto server = createWorkerHTTPServer(std::move(worker), token, expires_soon, config);
    // The task ignores the context the group passes and runs under the one given to
    // StartWorkerServices. The captured pointer keeps the server alive for as long as the task
    // exists.
    group.Go([server, ctx](const Context&) { return server->Run(ctx); });
  };

  // Parsed before a task is added to the group, so an invalid endpoint ends the process with
  // nothing started.
  auto affinity = ParseDBServerAffinity(DBServerEndpoint());
  if (!affinity) {
    Log().Fatal().Err(affinity.error()).Msg("invalid DB server endpoint");
  }
  auto create_cluster_service = [this, ctx, &group, affinity = *affinity](const client::WorkerConfiguration& config)
      -> Result<services::syncworker::ClusterService> {
    // A cluster that cannot be made is reported to the worker and adds no task to the group.
    auto service = createCluster(config);
    if (!service) return service;
    // The affinity is set before the task that runs the cluster is added, so the cluster does not
    // start without it.
    service->Cluster->SetDBServerLocalURL(affinity);
    group.Go([cluster = service->Cluster, ctx](const Context&) { return cluster->Run(ctx, true); });
    return service;
  };

  services::syncworker::SyncWorkerConfig config;
  config.MasterEndpoint = client::Endpoint(master_.endpoints);
  config.SynchronizeMasterEndpoints = master_.synchronizeEndpoints;
  config.MasterJWTSecret = MasterJWTSecret();
  config.MasterCACertFile = master_.caCertFile;
  config.MyEndpoint = server_.myEndpoint;
  config.DBServerAffinity = *affinity ? (*affinity)->String() : "";
  config.MaxInitialSyncTasks = maxInitialSyncTasks_;
  config.DirectMQFetchMessagesTimeout = mq_.direct.fetchMessageTimeout;

  services::syncworker::SyncWorkerDependencies deps;
  deps.LogService = Logging().service;
  // This may create directories and open the trace file, or end the process, before the worker is
  // built.
  deps.PublisherLog = mustCreatePublisherLog();
  deps.StartHTTPServer = start_http_server;
  deps.CreateLocalMessageQueue = [this] { return createLocalMessageQueue(); };
  deps.CreateRemoteMessageQueue = [this](const Context& c, const client::WorkerConfiguration& conf,
                                         client::ClientCache& cache) { return createRemoteMessageQueue(c, conf, cache); };
  deps.CreateClusterService = create_cluster_service;
  deps.TaskRunners = NewTaskRunnerFactory();
  // Both records are moved away here and must not be read afterwards.
  auto worker = services::syncworker::NewSyncWorker(std::move(deps), std::move(config));
  if (!worker) {
    Log().Fatal().Err(worker.error()).Msg("Failed to create sync worker service");
  }
  group.Go([w = *worker, ctx](const Context&) { return w->Run(ctx); });
}

// The run function shares ownership of the state, so the command keeps alive the object its flags
// point into. Taking `state` out of that capture would leave the flags with dangling pointers once
// this function returns.
std::unique_ptr<cli::Command> NewRunWorkerCommand(std::string project_name, const cli::ProcessLogging& logging) {
  auto state = std::make_shared<RunWorkerCommand>(std::move(project_name), logging);
  auto cmd = std::make_unique<cli::Command>("worker", "Run an SorvelDB Sync Worker");
  cmd->SetRun([state](cli::Command& c, const std::vector<std::string>& args) { return state->RunWorker(c, args); });
  state->BindCommand(*cmd);
  return cmd;
}

}  // namespace vivodareze::cmd
