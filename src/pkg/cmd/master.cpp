/*
 * Binds the master's flags to fields, checks them and turns them into running services.
 * NewRunMasterCommand ties a shared RunMasterCommand to the command; when that runs, RunMaster
 * verifies the flags, calls PreRun and hands StartMasterServices to RunServices. The cluster
 * service and the local queue are built first, then the sync master that uses them, then the HTTP
 * server that calls the master. The flag structs link these stages, so they must be parsed and
 * verified before anything is built. Failures while building end the process through fatal log
 * lines.
 */
#include "pkg/cmd/master.h"

#include "internal/version/version.h"
#include "pkg/cmd/cli/util.h"
#include "pkg/cmd/listen_address.h"
#include "pkg/cmd/program_version.h"
#include "pkg/cmd/run_services.h"
#include "services/cluster/cluster.h"
#include "services/cluster/config.h"
#include "pkg/cmd/message_queues.h"
#include "services/server/server.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::cmd {

RunMasterCommand::RunMasterCommand(std::string project_name, const cli::ProcessLogging& logging)
    : BaseRunCommand(std::move(project_name), logging) {}

// The flag set receives the addresses of this object's fields, so the object must still exist when
// the flags are parsed.
void RunMasterCommand::BindCommand(cli::Command& cmd) {
  BaseRunCommand::BindCommand(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.String("server.host", &server_.host, "0.0.0.0", "Host address to listen on");
  f.Int("server.port", &server_.port, 8629, "Port to listen on");
  f.String("server.endpoint", &server_.myEndpoint, "", "Endpoint of this instance. Usable within this DC");
  f.String("server.keyfile", &server_.tlsKeyFile, "", "File containing TLS certificate & private key");
  f.String("server.client-cafile", &master_.clientCAFile, "",
           "File containing CA certificate used for verifying remote client certificates");
  f.Bool("server.plain-http", &server_.allowPlainHTTP, false,
         "Serve plain HTTP when --server.keyfile is not set and the --server.client-cafile file is empty "
         "(passwords, tokens and the worker configuration then cross the network unencrypted)");
  f.StringList("cluster.endpoint", &cluster_.endpoints, {}, "Addresses of coordinators in the local SorvelDB cluster");
  // Takes the secret itself, while cluster.jwt-secret below names a file. When both are given, the
  // file's content replaces this value in MustVerifyRunFlags.
  f.String("cluster.jwtSecret", &cluster_.jwtSecret, "", "JWT secret used to access the local SorvelDB cluster")
      .MarkDeprecated("Use cluster.jwt-secret instead");
  f.String("cluster.jwt-secret", &cluster_.jwtSecretFile, "",
           "File containing JWT secret used to access the local SorvelDB cluster");
  f.Int64("cluster.max-document-size", &cluster_.maxDocumentSize, 524288,
          "Maximum size (in bytes) of a single document");
  f.Int64("cluster.min-replication-factor", &cluster_.minReplicationFactor, 1,
          "Minimum replication factor of new/modified collections");
  f.Int64("cluster.max-replication-factor", &cluster_.maxReplicationFactor, 2147483647,
          "Maximum replication factor of new/modified collections");
  f.Bool("cluster.exclude-root-user", &cluster_.excludeRootUser, false, "Exclude root user from synchronization");
  f.String("mq.type", &mq_.dep_type, "direct", "Message queue type").MarkDeprecated("Obsolete");
  f.String("mq.channel-prefix", &mq_.channelPrefix, "",
           "Prefix for names of channels that contain message going to this master");
  f.StringList("mq.transport-topic", &mq_.dep_transportTopics, {},
               "List of transport topics this DC will send messages into")
      .MarkDeprecated("Obsolete");
  f.String("mq.transport-topicsfile", &mq_.dep_transportTopicsFile, "",
           "File containing transport topics (one per line) this DC will send message into")
      .MarkDeprecated("Obsolete");
  f.Bool("mq.fetch-from-remote", &mq_.dep_fetchTransportMessageFromRemoteMQ, true,
         "If set, fetch MQ transport messages from remote MQ, otherwise fetch from local MQ")
      .MarkDeprecated("Obsolete");
  f.Duration("mq.direct-token-ttl", &mq_.direct.tokenTTL, hours(6), "Valid period for tokens used by direct MQ");
  f.Uint64("mq.direct-min-usage-allowed", &mq_.direct.minimumUsageAllowed, 268697600,
           "Minimum amount of memory allowed to be used by direct MQ topics (in bytes)");
  f.Int("mq.direct-usage-percentage", &mq_.direct.usagePercentage, 25,
        "Percentage of system memory allowed to be used by direct MQ topics (0..100)");
  // 17520 hours are 730 days, about two years.
  f.Duration("worker.cert-valid-for", &master_.workerCertValidFor, hours(17520),
             "Amount of time that worker TLS certificates will be valid");
  f.StringList("master.endpoint", &master_.endpoints, {}, "Endpoint of Sync Master. Usable inside and outside this DC");
  f.Bool("master.fixed-source-endpoints", &master_.useFixedSourceEndpoints, false,
         "If true, syncmaster will never update source syncmaster endpoints after starting replication");
}

void RunMasterCommand::MustVerifyRunFlags() {
  BaseRunCommand::MustVerifyRunFlags();
  // The default is empty and both the cluster service and the sync master are configured with this
  // endpoint, so it has to be given.
  if (server_.myEndpoint.empty()) {
    Log().Fatal().Msg("Missing --server.endpoint");
  }
  if (!cluster_.jwtSecretFile.empty()) {
    auto content = cli::ReadFile(cluster_.jwtSecretFile);
    if (!content) {
      Log().Fatal().Err(content.error()).Msgf("Failed to read cluster JWT secret from {}", cluster_.jwtSecretFile);
    }
    // Trimmed because a newline at the end of the file would otherwise become part of the secret.
    cluster_.jwtSecret = TrimSpace(*content);
  }
  // The default of 6 hours and a value of exactly 3 hours pass unchanged; 1 hour becomes 3.
  if (mq_.direct.tokenTTL < kMinimumDirectMQTokenTTL) {
    Log().Warn().Msg("Token TTL has changed to minimum allowed duration which is 3 hour");
    mq_.direct.tokenTTL = kMinimumDirectMQTokenTTL;
  }
}

// The checks come before PreRun, so a bad flag ends the process before the run is prepared. Ok is
// the only result returned here: failures are left to the fatal lines and to RunServices, which
// gets the text to report.
Result<void> RunMasterCommand::RunMaster(cli::Command&, const std::vector<std::string>& args) {
  MustVerifyRunFlags();
  RunContext run = PreRun("master", args);
  RunServices(*this, run, "Failed to run master services",
              [this](const Context& ctx, ServiceGroup& group) { StartMasterServices(ctx, group); });
  return Ok();
}

std::string RunMasterCommand::Address() const { return ListenAddress(server_.host, server_.port); }

std::shared_ptr<services::cluster::Cluster> RunMasterCommand::mustCreateCluster() {
  // Both the secret and its file path are handed over; if a file was named, MustVerifyRunFlags has
  // already put its trimmed content into jwtSecret.
  auto config = std::make_shared<services::cluster::MasterConfig>(services::cluster::MasterConfigValues{
      .Endpoints = cluster_.endpoints,
      .JWTSecret = cluster_.jwtSecret,
      .JWTSecretFile = cluster_.jwtSecretFile,
      .MyEndpoint = server_.myEndpoint,
      .MaxDocumentSize = cluster_.maxDocumentSize,
  });
  auto cluster = services::cluster::NewCluster(config, *Logging().service);
  if (!cluster) {
    Log().Fatal().Err(cluster.error()).Msg("Failed to create SorvelDB cluster service");
  }
  return *cluster;
}

Result<std::shared_ptr<services::mqueue::MessageQueue>> RunMasterCommand::createLocalMessageQueue() {
  // The log service goes in as a raw pointer, so this call passes on no ownership of it.
  return NewLocalMessageQueue(mq_.direct.minimumUsageAllowed, mq_.direct.usagePercentage, Logging().service.get());
}

std::shared_ptr<services::mqueue::MessageQueue> RunMasterCommand::mustCreateLocalMessageQueue() {
  auto mq = createLocalMessageQueue();
  if (!mq) {
    Log().Fatal().Err(mq.error()).Msg("Failed to create message queue");
  }
  return *mq;
}

// Fills the caller's configuration in place. The flag defaults to an empty file name, which
// MustReadFile treats as fatal, so a master needs --server.client-cafile even when it is to serve
// plain HTTP. A named file without content gets past this point.
void RunMasterCommand::mustInitWorkerConfigurationMessageQueue(client::WorkerConfiguration& config) {
  std::string ca = cli::MustReadFile(Log(), master_.clientCAFile, "server.client-cafile");
  config.MessageQueue.Config.Endpoints = client::Endpoint(master_.endpoints);
  config.MessageQueue.Config.Authentication.CACertificate = ca;
}

std::shared_ptr<services::server::Server> RunMasterCommand::createMasterHTTPServer(
    std::shared_ptr<services::syncmaster::SyncMaster> master, std::function<void(Time)> expires_soon) {
  // An unset flag ends the process here, so an empty client_ca means a file that was read but has
  // no content.
  std::string client_ca = cli::MustReadFile(Log(), master_.clientCAFile, "server.client-cafile");
  // A keyfile or a non-empty CA file alone is enough to skip this block. With neither, the process
  // ends by default, and --server.plain-http leaves only the warning.
  if (server_.tlsKeyFile.empty() && client_ca.empty()) {
    if (!server_.allowPlainHTTP) {
      Log().Fatal().Msg(
          "No TLS: --server.keyfile is not set and the --server.client-cafile file is empty; set them, or pass "
          "--server.plain-http to serve plain HTTP");
    }
    Log().Warn().Msg(
        "Serving plain HTTP (--server.plain-http): --server.keyfile is not set and the --server.client-cafile file "
        "is empty, so passwords, tokens and the worker configuration cross the network unencrypted");
  }
  services::server::ServerConfig config;
  config.DisableTLS = server_.disableTLS;
  config.Address = Address();
  config.TLSKeyFile = server_.tlsKeyFile;
  config.ClientCACertificate = client_ca;
  config.ProjectVersion = internal::version::ExtractSyncVersion();
  config.ProjectBuild = internal::version::ProjectBuild();
  config.Role = client::RoleMaster;
  // StartMasterServices gives the sync master the value of the same call, so server and master
  // work with one secret.
  config.JWTSecret = MasterJWTSecret();
  config.EnableMetrics = MetricsEnabled();
  config.MonitoringBearerToken = MonitoringBearerToken();
  config.Profile = DebugProfile();
  config.Standalone = false;

  services::server::ServerDependencies deps;
  deps.LogService = Logging().service;
  deps.Master = master;
  // The capture shares ownership of the master, which therefore lives at least as long as this
  // callback.
  deps.VerifyBasicAuth = [master](std::string_view user, std::string_view password) {
    return master->VerifyBasicAuth(std::string(user), std::string(password));
  };
  deps.TLSCertificateExpiresSoon = std::move(expires_soon);
  return services::server::NewServer(std::move(config), std::move(deps));
}

// Everything is built before the first task starts, so a fatal line during construction ends the
// process with none of the three tasks begun.
void RunMasterCommand::StartMasterServices(const Context& ctx, ServiceGroup& group) {
  std::shared_ptr<services::cluster::Cluster> cluster = mustCreateCluster();
  std::shared_ptr<services::mqueue::MessageQueue> local_mq = mustCreateLocalMessageQueue();

  services::syncmaster::SyncMasterConfig config;
  // The worker configuration template: the cluster part, then the queue's.
  config.Cluster.Endpoints = cluster_.endpoints;
  config.Cluster.JWTSecret = cluster_.jwtSecret;
  config.Cluster.MaxDocumentSize = cluster_.maxDocumentSize;
  config.Cluster.MinReplicationFactor = cluster_.minReplicationFactor;
  config.Cluster.MaxReplicationFactor = cluster_.maxReplicationFactor;
  config.Cluster.ExcludeRootUser = cluster_.excludeRootUser;
  // The Cluster fields above and the queue fields set by this call end up in the same object,
  // which the sync master receives as a whole.
  mustInitWorkerConfigurationMessageQueue(config);

  config.DisableTLS = server_.disableTLS;
  config.ProgramVersion = ProgramVersionOf(internal::version::ExtractSyncVersion(), internal::version::ProjectBuild());
  config.ServerEndpoint = server_.myEndpoint;
  config.MasterEndpoint = client::Endpoint(master_.endpoints);
  config.MasterJWTSecret = MasterJWTSecret();
  config.ChannelPrefix = mq_.channelPrefix;
  config.WorkerCertValidFor = master_.workerCertValidFor;
  // Already raised to at least 3 hours, provided that MustVerifyRunFlags ran first.
  config.DirectMQTokenTTL = mq_.direct.tokenTTL;
  config.TLSKeyFile = server_.tlsKeyFile;
  config.IncomingSyncDisallowed = master_.incomingSyncDisallowed;
  config.UseFixedSourceEndpoints = master_.useFixedSourceEndpoints;

  services::syncmaster::SyncMasterDependencies deps;
  deps.LogService = Logging().service;
  deps.Cluster = cluster;
  deps.LocalMQ = local_mq;
  // deps and config are moved from here and must not be read afterwards. cluster stays usable for
  // its task below because deps holds a copy of the shared pointer.
  auto master = services::syncmaster::NewSyncMaster(std::move(deps), std::move(config));
  if (!master) {
    Log().Fatal().Err(master.error()).Msg("Failed to create sync master service");
  }
  std::shared_ptr<services::syncmaster::SyncMaster> m = *master;
  // The callback links the two in the other direction: the server reports an expiring certificate
  // to the master through it.
  std::shared_ptr<services::server::Server> server =
      createMasterHTTPServer(m, [m](Time expires) { m->TLSCertificateExpiresSoon(expires); });

  // The tasks capture their services by shared pointer because the local variables are gone once
  // this method returns. They run with the caller's ctx and leave the group's argument unused.
  group.Go([cluster, ctx](const Context&) { return cluster->Run(ctx, false); });
  group.Go([m, ctx](const Context&) { return m->Run(ctx); });
  group.Go([server, ctx](const Context&) { return server->Run(ctx); });
}

std::unique_ptr<cli::Command> NewRunMasterCommand(std::string project_name, const cli::ProcessLogging& logging) {
  auto state = std::make_shared<RunMasterCommand>(std::move(project_name), logging);
  auto cmd = std::make_unique<cli::Command>("master", "Run an SorvelDB Sync Master");
  // The run callback shares ownership of state and so keeps alive the fields whose addresses
  // BindCommand gives to the flag set. If state were a plain local object, parsing would write
  // into destroyed memory.
  cmd->SetRun([state](cli::Command& c, const std::vector<std::string>& args) { return state->RunMaster(c, args); });
  state->BindCommand(*cmd);
  return cmd;
}

}  // namespace vivodareze::cmd
