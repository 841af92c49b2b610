// The REST server of every process: masters, workers and standalone.
//
//   auto srv = server::NewServer(config, deps);
//   Result<void> r = srv->Run(ctx);  // blocks until ctx ends (no error) or listening fails
//
// Run builds the route table, the TLS configuration and the HTTP server,
// serves, and watches the served certificate's expiry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/role.h"
#include "pkg/logging/logging.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/server/api.h"

namespace vivodareze::services::server {

// TLS material checked and turned into PEM texts.
struct ServerTLS {
  // The certificate chain and its key; both empty without a certificate.
  std::string CertificatePEM;
  std::string KeyPEM;
  // The CAs that client certificates must chain to; empty for none.
  std::string ClientCAPEM;
  // The earliest expiry of the chain's certificates, when one parses.
  std::optional<Time> Expiration;
};

struct ServerConfig {
  bool DisableTLS = false;
  std::string Address;  // "host:port"; "[::1]:port" for IPv6; empty host: all interfaces
  std::string TLSKeyFile;
  std::string TLSCertificate;
  std::string TLSKey;  // secret
  std::string ClientCACertificate;
  std::string ProjectVersion;
  std::string ProjectBuild;
  client::Role Role;
  std::string JWTSecret;    // secret
  std::string BearerToken;  // secret
  bool EnableMetrics = false;
  std::string MonitoringBearerToken;  // secret
  bool Profile = false;
  bool Standalone = false;

  // The server's TLS settings: the certificate (from TLSKeyFile, else from
  // TLSCertificate and TLSKey) and the client CAs; none when there is neither.
  Result<std::shared_ptr<ServerTLS>> createTLSConfig() const;
};


struct ServerDependencies {
  std::shared_ptr<logging::Service> LogService;
  std::shared_ptr<MasterAPI> Master;
  std::shared_ptr<WorkerAPI> Worker;
  // The user-and-password check of basic authentication; none: not allowed.
  std::function<Result<void>(std::string_view user, std::string_view password)> VerifyBasicAuth;
  // Called once per Run when the served certificate is about to expire.
  std::function<void(Time expires)> TLSCertificateExpiresSoon;
};

// A route's handler after the router: the answer, the request, its parameters.
using RouteHandler = http::RouteHandler;

// An authentication method: the request's context with what it learned
// about the caller, or the reason it refuses.
using authenticator = std::function<Result<Context>(const http::Request&, const http::Params&)>;

class Server {
 public:
  Server(ServerConfig config, ServerDependencies deps);

  // Serves until the context ends (no error) or the listener fails; returns
  // the error of TLS material that cannot be used before anything listens.
  // Call once.
  Result<void> Run(const Context& ctx);

  // Signalled once Run listens; ListenAddress is then the bound address.
  const Event& Listening() const { return listening_; }
  std::string ListenAddress() const;
  // The served certificate's expiry, the zero time when unknown.
  Time tlsExpirationDate() const;

  const ServerConfig& config() const { return config_; }
  const ServerDependencies& deps() const { return deps_; }

  // ---- The pieces Run assembles; the route handlers use them too ----

  // The seven authentication methods.
  Result<Context> jwtAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> tokenAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> monitoringTokenAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> directMQTokenWorkerAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> directMQAnyTokenAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> basicAuth(const http::Request& r, const http::Params& p) const;
  Result<Context> clientCertAuth(const http::Request& r, const http::Params& p) const;
  // A bearer token that the master confirms as a direct-queue token its data
  // center issued: what readers of the direct queue present on the routes of
  // the master endpoints and the master list.
  Result<Context> directMQMasterTokenAuth(const http::Request& r, const http::Params& p) const;

  // The request log wrapper: one debug record "request" per request.
  RouteHandler log(RouteHandler next) const;
  // The request answered when no route matches: plain-text 404 and a warning.
  void notFound(http::ResponseWriter& w, http::Request& r) const;

  // Registers the route table on the router.
  Result<void> registerRoutes(http::Router& router);
  // The master's and the worker's blocks of the route table.
  Result<void> registerMasterRoutes(http::Router& router);
  Result<void> registerWorkerRoutes(http::Router& router);

  // The seven methods bound to this server, for route lists.
  struct Authenticators {
    authenticator jwtAuth, tokenAuth, monitoringTokenAuth, directMQAnyTokenAuth, directMQTokenWorkerAuth, basicAuth,
        clientCertAuth, directMQMasterTokenAuth;
  };
  Authenticators authenticators() const;
  // Registers one route wrapped in ctxr, log and auth with the methods. It
  // takes a body of up to http::kDefaultMaxBodyBytes (some GET requests of
  // this interface carry one too); a request that brings a body is
  // authenticated before the body is read.
  Result<void> handle(http::Router& router, std::string_view method, std::string_view path,
                      std::vector<authenticator> methods, RouteHandler handler) const;
  // The same with the route's own body limit (body_limits.h).
  Result<void> handle(http::Router& router, std::string_view method, std::string_view path,
                      std::vector<authenticator> methods, RouteHandler handler, uint64_t max_body_bytes) const;
  // The same with the route's own options; the admission step is set here.
  Result<void> handle(http::Router& router, std::string_view method, std::string_view path,
                      std::vector<authenticator> methods, RouteHandler handler, http::RouteOptions options) const;

  void metrics(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void metricsJSON(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void pprof(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;

  void getVersion(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void getRole(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void getHealth(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;

  // ---- The master's route handlers (handlers_master.cpp): each decodes its
  // path, query and body, calls one MasterAPI operation and answers. ----
  void masterCancelOutgoingSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCancelOutgoingSynchronizationBarrier(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& p) const;
  void masterCancelOutgoingSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCancelSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCancelSynchronizationBarrier(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCancelSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterChannelPrefix(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCheckCompatibility(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCloneDirectMQToken(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterConfigureWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCreateMessageQueueConfig(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterCreateOutgoingSynchronizationBarrier(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& p) const;
  void masterCreateSynchronizationBarrier(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterChecksumIndexesSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterChecksumShardsSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterChecksumViewSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterGetClusterConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterGetDataCentersInfo(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterGetDirectMQTopicEndpoint(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterEndpoints(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterLeaderEndpoint(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterGetMessageTimeout(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterGetSynchronizationBarrierStatus(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterIsChannelRelevant(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterMasters(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterOutgoingResetShardSynchronization(http::ResponseWriter& w, http::Request& r,
                                               const http::Params& p) const;
  void masterOutgoingSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterOutgoingSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterOutgoingSynchronizeShardStatus(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterRegisterWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterRegisteredWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterRegisteredWorkers(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterRenewDirectMQToken(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterResetShardSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterSetMessageTimeout(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterStatus(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterSynchronize(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterSynchronizeShardStatus(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterTask(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterTaskCompleted(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterTasks(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterTasksByChannel(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterUnregisterWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterUpdateIncomingSyncStatus(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void masterUpdateMessageQueueConfig(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;

  // ---- The worker's route handlers (handlers_worker.cpp) ----
  void workerStartTask(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void workerStopTask(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void workerConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;
  void workerSetDirectMQTopicToken(http::ResponseWriter& w, http::Request& r, const http::Params& p) const;

  // ---- The direct queue's fetch and commit (handlers_direct_mq.cpp), made
  // over the worker on a worker and over the master on a master. Both put
  // the caller's bearer token under AuthTokenBearer for the master's proxy. ----
  RouteHandler directMQGetDirectMQMessages(std::shared_ptr<InternalDirectMQAPI> api) const;
  RouteHandler directMQCommitDirectMQMessage(std::shared_ptr<InternalDirectMQAPI> api) const;

  const log::Logger& serverLog() const { return serverLog_; }
  const log::Logger& requestLog() const { return requestLog_; }

  // The watcher's pass: callback when past the threshold, gauge, log line.
  // Returns whether the callback was made (now or before).
  bool checkCertificateExpiry(Time now, Time threshold, bool called) const;

 private:
  Result<Context> bearerTokenAuth(const http::Request& r, const std::string& expected) const;
  void watchCertificateExpiry(const Context& ctx, Time threshold) const;

  ServerConfig config_;
  ServerDependencies deps_;
  log::Logger serverLog_;
  log::Logger requestLog_;
  // The version answer's body, made once: the configuration does not change.
  std::string versionJSON_;
  Time tlsExpirationDate_{};
  Event listening_;
  mutable std::mutex mu_;
  std::string listen_address_;
};

std::shared_ptr<Server> NewServer(ServerConfig config, ServerDependencies deps);

// The request-context wrapper: counts the request and records the caller's
// address, client ID and forwarding flag.
RouteHandler ctxr(RouteHandler next);
// Tries the methods in order; the first that admits calls next. A request
// that admitAuth admitted already goes straight to next.
RouteHandler auth(std::vector<authenticator> methods, RouteHandler next);
// The same methods as a route's admission step, run before a request's body
// is read: on refusal it writes auth's answer and returns false.
std::function<bool(http::ResponseWriter&, http::Request&, const http::Params&)> admitAuth(
    std::vector<authenticator> methods);

// The bearer token of the "Authorization" header.
Result<std::string> getBearerToken(const http::Request& r);

// The error log of the HTTP server: trims a line, drops TLS handshake
// errors, logs the rest as errors on the logger.
void logWriter(const log::Logger& serverLog, std::string_view line);

}  // namespace vivodareze::services::server
