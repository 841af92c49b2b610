/*
 * Builds the server's routes, TLS settings and HTTP listener from its configuration, then blocks
 * in Run until the context ends or serving fails. Route table and TLS material are prepared before
 * anything binds, so an error there returns without a port having been opened. Two threads work
 * beside Run: one serves, the other checks the certificate's expiry once a day, and both are
 * joined before Run returns. The bound address and the expiry date are shared with callers on
 * other threads, so mu_ guards both.
 */
#include "services/server/server.h"

#include <cmath>
#include <random>
#include <thread>

#include "certificates/keyfile.h"
#include "certificates/tls.h"
#include "metrics/metrics.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/terminal/humanize.h"
#include "services/server/body_limits.h"
#include "services/server/connection_limits.h"
#include "services/server/context.h"

namespace vivodareze::services::server {
namespace {

using namespace std::chrono_literals;

// Registration happens once, on the first call, and later calls return the same gauge.
prom::Gauge& ExpirationGauge() {
  static prom::Gauge& gauge = *metrics::MustRegisterGauge("server", "tls_certificate_expiration_days",
                                                          "Number of days until TLS certificate expiration");
  return gauge;
}

// Forces that first call during static initialisation, so the gauge is registered even in a
// process that never watches a certificate.
[[maybe_unused]] const bool kMetricsRegistered = (ExpirationGauge(), true);

// Returns 0 to 23, both included. The generator is shared by the whole process and is not
// thread-safe itself, hence the lock.
int RandomHours() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(0, 23)(rng);
}

}  // namespace

Server::Server(ServerConfig config, ServerDependencies deps) : config_(std::move(config)), deps_(std::move(deps)) {
  // If marshalling fails, versionJSON_ stays empty and construction still succeeds.
  if (auto text = json::Marshal(client::VersionInfo{config_.ProjectVersion, config_.ProjectBuild})) {
    versionJSON_ = *text + "\n";
  }
  if (deps_.LogService) {
    serverLog_ = deps_.LogService->MustGetLogger("server");
    requestLog_ = deps_.LogService->MustGetLogger("server.requests");
  }
}

std::shared_ptr<Server> NewServer(ServerConfig config, ServerDependencies deps) {
  return std::make_shared<Server>(std::move(config), std::move(deps));
}

std::string Server::ListenAddress() const {
  std::lock_guard lock(mu_);
  return listen_address_;
}

Time Server::tlsExpirationDate() const {
  std::lock_guard lock(mu_);
  return tlsExpirationDate_;
}

// The casts to unsigned char matter: std::isspace is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
void logWriter(const log::Logger& serverLog, std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.find("TLS handshake error") != std::string_view::npos) return;
  serverLog.Error().Msg(line);
}

// Returns a null pointer, not an error, when nothing is configured. DisableTLS skips only the
// certificate: a client CA still gives a non-null result, so callers must test DisableTLS as well
// as the pointer.
Result<std::shared_ptr<ServerTLS>> ServerConfig::createTLSConfig() const {
  std::shared_ptr<ServerTLS> tls;
  std::optional<certificates::Keyfile> keyfile;
  if (!DisableTLS) {
    // The key file wins over the certificate and key texts. Those count only as a pair; one
    // without the other is treated as no certificate.
    if (!TLSKeyFile.empty()) {
      auto loaded = certificates::LoadKeyFile(TLSKeyFile);
      if (!loaded) return Failure(WithStack(loaded.error()));
      keyfile = std::move(*loaded);
    } else if (!TLSCertificate.empty() && !TLSKey.empty()) {
      auto pair = certificates::X509KeyPair(TLSCertificate, TLSKey);
      if (!pair) return Failure(WithStack(pair.error()));
      keyfile = std::move(*pair);
    }
  }
  if (keyfile) {
    auto pem = certificates::EncodeToString(*keyfile);
    if (!pem) return Failure(WithStack(pem.error()));
    tls = std::make_shared<ServerTLS>();
    tls->CertificatePEM = pem->Certificate;
    tls->KeyPEM = pem->Key;
    certificates::TLSSettings settings;
    settings.Certificates.push_back(*keyfile);
    tls->Expiration = certificates::GetCertificateExpirationDate(&settings);
  }
  if (!ClientCACertificate.empty()) {
    if (!tls) tls = std::make_shared<ServerTLS>();
    auto pool = certificates::LoadCertPool(ClientCACertificate);
    if (!pool) return Failure(WithStack(pool.error()));
    // Loading can succeed with a null pool; ClientCAPEM then stays empty.
    if (*pool) tls->ClientCAPEM = (*pool)->PEM();
  }
  return tls;
}

// The method keeps no state of its own: the caller passes the returned flag into the next pass,
// which is what limits the callback to one call. Without a callback the flag stays as it was,
// while the gauge and the log line are still updated.
bool Server::checkCertificateExpiry(Time now, Time threshold, bool called) const {
  Time expires = tlsExpirationDate();
  if (!called && deps_.TLSCertificateExpiresSoon && now > threshold) {
    deps_.TLSCertificateExpiresSoon(expires);
    called = true;
  }
  double hours = std::chrono::duration<double, std::ratio<3600>>(expires - now).count();
  // Truncation is toward zero: 47 hours left gives 1, 23 hours gives 0, and a certificate expired
  // 30 hours ago gives -1.
  ExpirationGauge().Set(std::trunc(hours / 24));
  serverLog_.Info().Msgf("TLS certificate will expire {}", terminal::RelativeTime(expires, now));
  return called;
}

// The first pass runs at once, so the gauge is set at start rather than a day later. Timer and
// time both come from the context's clock, which lets a manual clock drive the loop.
void Server::watchCertificateExpiry(const Context& ctx, Time threshold) const {
  bool called = false;
  for (;;) {
    called = checkCertificateExpiry(ctx.clock().Now(), threshold, called);
    TimerCase day(ctx.clock(), 24h);
    ContextCase done(ctx);
    // Index 1 is the context's case; reordering the list would turn the daily tick into the exit.
    if (WaitAny({&day, &done}) == 1) return;
  }
}

// The initialisers are matched to the struct's members by position, and all members have the same
// type, so a swapped pair would compile and put the wrong check on routes. Each function holds a
// plain pointer to this server, which must outlive the router.
Server::Authenticators Server::authenticators() const {
  auto bind = [this](Result<Context> (Server::*fn)(const http::Request&, const http::Params&) const) {
    return authenticator([this, fn](const http::Request& r, const http::Params& p) { return (this->*fn)(r, p); });
  };
  return {bind(&Server::jwtAuth),         bind(&Server::tokenAuth),
          bind(&Server::monitoringTokenAuth), bind(&Server::directMQAnyTokenAuth),
          bind(&Server::directMQTokenWorkerAuth), bind(&Server::basicAuth),
          bind(&Server::clientCertAuth),      bind(&Server::directMQMasterTokenAuth)};
}

Result<void> Server::handle(http::Router& router, std::string_view method, std::string_view path,
                            std::vector<authenticator> methods, RouteHandler handler) const {
  return handle(router, method, path, std::move(methods), std::move(handler), http::kDefaultMaxBodyBytes);
}

Result<void> Server::handle(http::Router& router, std::string_view method, std::string_view path,
                            std::vector<authenticator> methods, RouteHandler handler, uint64_t max_body_bytes) const {
  return handle(router, method, path, std::move(methods), std::move(handler),
                http::RouteOptions{.max_body_bytes = max_body_bytes});
}

Result<void> Server::handle(http::Router& router, std::string_view method, std::string_view path,
                            std::vector<authenticator> methods, RouteHandler handler,
                            http::RouteOptions options) const {
  // Must come before the next statement, which moves methods away. Any admit step the caller set
  // is overwritten.
  options.admit = admitAuth(methods);
  // ctxr and log sit outside auth, so a request that auth itself refuses is still counted and
  // passed through the request log.
  return router.Handle(method, path, ctxr(log(auth(std::move(methods), std::move(handler)))), std::move(options));
}

Result<void> Server::registerRoutes(http::Router& router) {
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, const http::Params&) const) {
    return RouteHandler([this, fn](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      (this->*fn)(w, r, p);
    });
  };
  // A standalone server gets this one route, without authentication, and returns before the
  // metrics, profile, master and worker routes are considered.
  if (config_.Standalone) {
    // Answered on the I/O thread: it only formats the version.
    return router.Handle("GET", "/_api/version", ctxr(log(bind(&Server::getVersion))),
                         http::RouteOptions{.max_body_bytes = kUnreadBody, .non_blocking = true});
  }
  const Authenticators a = authenticators();
  VZ_TRY(handle(router, "GET", "/_api/version",
                {a.tokenAuth, a.jwtAuth, a.monitoringTokenAuth, a.clientCertAuth, a.basicAuth},
                bind(&Server::getVersion), kUnreadBody));
  VZ_TRY(handle(router, "GET", "/_api/role",
                {a.tokenAuth, a.jwtAuth, a.monitoringTokenAuth, a.clientCertAuth, a.basicAuth},
                bind(&Server::getRole), kUnreadBody));
  VZ_TRY(handle(router, "GET", "/_api/health", {a.clientCertAuth, a.jwtAuth, a.monitoringTokenAuth, a.basicAuth},
                bind(&Server::getHealth), kUnreadBody));
  if (deps_.Master) VZ_TRY(registerMasterRoutes(router));
  if (deps_.Worker) VZ_TRY(registerWorkerRoutes(router));
  const std::vector<authenticator> monitoring = {a.monitoringTokenAuth, a.tokenAuth, a.jwtAuth, a.clientCertAuth,
                                                 a.basicAuth};
  if (config_.EnableMetrics) {
    VZ_TRY(handle(router, "GET", "/metrics", monitoring, bind(&Server::metrics), kUnreadBody));
    VZ_TRY(handle(router, "GET", "/metrics.json", monitoring, bind(&Server::metricsJSON), kUnreadBody));
  }
  if (config_.Profile) {
    VZ_TRY(handle(router, "GET", "/debug/pprof/*path", monitoring, bind(&Server::pprof), kUnreadBody));
  }
  return Ok();
}

Result<void> Server::Run(const Context& ctx) {
  http::Router router(http::RouterOptions{});
  router.SetNotFound([this](http::ResponseWriter& w, http::Request& r) { notFound(w, r); });
  if (auto r = registerRoutes(router); !r) return Failure(WithStack(r.error()));

  auto tls = config_.createTLSConfig();
  if (!tls) return Failure(WithStack(tls.error()));

  http::ServerOptions options;
  options.address = config_.Address;
  // The requests follow the clock of the server's context (a test's manual
  // clock ends a held fetch's hold), but not its end: Close ends them.
  options.base_context = Context::Background(ctx.clock());
  router.Install(options);
  options.error_log = [log = serverLog_](std::string_view line) { logWriter(log, line); };
  options.read_timeout = 30s;
  options.read_header_timeout = 15s;
  options.write_timeout = 3600s;
  // A client that opens connections and leaves them idle takes no more than
  // its share, and beyond the limit the health check keeps a reserve, so
  // that neither the health check nor the operators are locked out.
  options.max_connections_per_address = kMaxConnectionsPerAddress;
  options.reserved_connections = kHealthReserve;
  // Has to name a route that registerRoutes adds in the same mode: a standalone server has no
  // health route.
  options.reserved_path = config_.Standalone ? "/_api/version" : "/_api/health";
  bool use_tls = !config_.DisableTLS && *tls != nullptr;
  if (use_tls) {
    auto c = std::make_shared<http::TLSConfig>();
    c->certificate_pem = (*tls)->CertificatePEM;
    c->private_key_pem = (*tls)->KeyPEM;
    c->client_ca_pem = (*tls)->ClientCAPEM;
    options.tls = std::move(c);
  }

  // The certificate-expiry watcher, when the expiry is known.
  CancelContext watcher_ctx = WithCancel(ctx);
  std::jthread watcher;
  // Cancelling must precede the join, since the watcher loop ends only with its context. Being
  // deferred, this also covers the early return when listening fails.
  Defer stop_watcher([&] {
    watcher_ctx.cancel();
    if (watcher.joinable()) watcher.join();
  });
  if (*tls && (*tls)->Expiration) {
    Time expires = *(*tls)->Expiration;
    {
      // Stored before the watcher starts, because its first pass reads the date back through
      // tlsExpirationDate.
      std::lock_guard lock(mu_);
      tlsExpirationDate_ = expires;
    }
    // Lies 24 to 47 hours before expiry: a draw of 5 gives 29 hours. The window is at least as
    // long as the 24 hours between passes, and servers whose certificates expire together get
    // thresholds up to 23 hours apart.
    Time threshold = expires - std::chrono::hours(24 + RandomHours());
    watcher = std::jthread([this, c = watcher_ctx.ctx, threshold] { watchCertificateExpiry(c, threshold); });
  }

  // The listener.
  if (use_tls) {
    serverLog_.Info().Msgf("Listening on {} using TLS", config_.Address);
  } else {
    serverLog_.Info().Msgf("Listening on {}", config_.Address);
    if (!config_.DisableTLS && !config_.Standalone) {
      serverLog_.Warn().Msg(
          "No TLS certificate configured (server.keyfile, or a certificate and key): serving plain HTTP, so "
          "passwords, tokens and data cross the network unencrypted");
    }
  }
  auto http_server = http::Server::Listen(std::move(options));
  if (!http_server) return Failure(WithStack(http_server.error()));
  {
    std::lock_guard lock(mu_);
    // Taken from the listener rather than the configuration, and stored before listening_ fires,
    // so whoever waits for that event reads the bound address.
    listen_address_ = (*http_server)->address();
  }
  Event listener_done;
  Result<void> listener_result;
  // Captures locals of Run by reference, so each path below joins it before returning. The result
  // is written before the event fires and read only after the join.
  std::jthread listener([&] {
    listener_result = (*http_server)->Serve();
    listener_done.Fire();
  });
  listening_.Fire();

  ContextCase ended(ctx);
  EventCase failed(listener_done);
  // Index 0 means the context ended; otherwise Serve returned by itself.
  if (WaitAny({&ended, &failed}) == 0) {
    serverLog_.Debug().Msg("Closing server...");
    (*http_server)->Close();
    // Close comes first because it makes Serve return; joining before it would block.
    listener.join();
    return Ok();
  }
  listener.join();
  // ErrServerClosed reports an orderly close, so it counts as success.
  if (!listener_result && !Is(listener_result.error(), http::ErrServerClosed)) {
    return Failure(WithStack(listener_result.error()));
  }
  return Ok();
}

}  // namespace vivodareze::services::server
