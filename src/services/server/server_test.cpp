/*
 * Checks the REST server from outside, mostly through real loopback connections, and from inside
 * through its route, answer and log helpers. A typical test fills a configuration and
 * dependencies, starts the server on a thread of its own, sends requests to the port the system
 * picked, compares status, headers and body bytes, then cancels the server and looks at its result
 * and log. Log output goes to memory so that it can be searched. Certificate tests replace the
 * clock, so days pass without waiting. A few tests skip the full start and drive a route, an
 * answer or a log line directly.
 */
#include "services/server/server.h"
#include "services/server/unimplemented_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "client/status_error.h"
#include "pkg/jwt/jwt.h"
#include "platform/http/server.h"
#include "platform/http/testing/test_client.h"
#include "platform/http/testing/test_pki.h"
#include "platform/log/writer.h"
#include "platform/prom/metric.h"
#include "services/server/body_limits.h"
#include "services/server/context.h"
#include "services/server/handlers.h"

namespace vivodareze::services::server {
namespace {

using namespace std::chrono_literals;
using http::testing::ClientTLS;
using http::testing::Fetch;
using http::testing::HeaderList;
using http::testing::TestConnection;
using http::testing::TestPKI;

// Signs the tokens of Jwt() and must also be the server's JWTSecret, or those tokens are refused.
constexpr char kSecret[] = "master-secret";

// A master whose health answer the test chooses; Block makes it wait for
// its request's context, like a long-poll.
class FakeMaster : public UnimplementedMasterAPI {
 public:
  // Fires entered before anything else, so a test can wait until its request is inside the
  // handler. With block set, the answer is the context's error and health_error is not looked at.
  Result<void> Health(const Context& ctx) override {
    entered.Fire();
    if (block) {
      ctx.Done().Wait();
      returned.Fire();
      return Failure(ctx.Err());
    }
    if (health_error) return Failure(health_error);
    return Ok();
  }
  // Plain fields without a lock: tests change them before Start or between two finished requests,
  // while no handler reads them.
  bool block = false;
  Error health_error;
  // The event returned fires on the blocking path alone; it shows that the handler got past its
  // wait.
  Event entered, returned;
};

// Reads the first metric of the named family from the process-wide registry. The answer -1 stands
// for a family that is missing or has no metrics yet.
double GaugeValue(const std::string& name) {
  for (const auto& family : prom::DefaultRegistry().Gather()) {
    if (family.name == name && !family.metrics.empty()) return family.metrics[0].value;
  }
  return -1;
}

// Each test gets a fresh fixture with its own log, configuration and server. Tests change config_
// and deps_ before Start, because NewServer receives them there.
class ServerRun : public ::testing::Test {
 protected:
  // Made once for the whole suite, so that keys and certificates are not generated again for every
  // test.
  static void SetUpTestSuite() { pki_ = new TestPKI(TestPKI::Make()); }
  static void TearDownTestSuite() { delete pki_; }

  ServerRun() {
    logging::Environment env;
    // The memory writer takes the place of stderr, which is what lets Logged search the server's
    // output.
    env.stderr_writer = log_;
    service_ = *logging::NewService("debug", logging::LoggerOutputOptions{.Stderr = true}, env);
    service_->MustSetLevel("server.requests", "debug");
    config_.Address = "127.0.0.1:0";
    config_.ProjectVersion = "1.2.3";
    // The angle brackets are there to show the JSON escaping in the version answer.
    config_.ProjectBuild = "<b>";
    deps_.LogService = service_;
  }

  // A failed ASSERT leaves the test body early, and destroying a thread that is still joinable
  // ends the process. Stopping here covers that path; after an earlier Stop or AwaitEnd it does
  // nothing.
  ~ServerRun() override { Stop(); }

  // Starts Run and waits until it listens or ends.
  void Start(const Context& parent = Context::Background()) {
    server_ = NewServer(config_, deps_);
    auto cc = WithCancel(parent);
    cancel_ = cc.cancel;
    run_ = std::thread([this, ctx = cc.ctx] {
      // The result is stored before the event fires, and tests read it after the join, so it needs
      // no lock.
      result_ = server_->Run(ctx);
      finished_.Fire();
    });
    // Waiting for the end as well matters when Run fails before it listens, as with a port in use:
    // without that case Start would sit out the full 20 seconds.
    EventCase listening(server_->Listening());
    EventCase finished(finished_);
    TimerCase limit(RealClock(), 20s);
    WaitAny({&listening, &finished, &limit});
    // When the server does not listen, port_ stays 0, which is what the tests check after Start.
    if (server_->Listening().Fired()) {
      std::string addr = server_->ListenAddress();
      port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
  }

  // Cancels Run and waits for it (bounded); true when it returned in time.
  bool Stop() {
    // Nothing to do when Start was never called or the thread was joined before, so a second call
    // is harmless.
    if (!run_.joinable()) return true;
    cancel_();
    EventCase finished(finished_);
    TimerCase limit(RealClock(), 20s);
    // WaitAny gives the index of the case that fired, so 0 means Run ended and 1 means the limit
    // came first.
    bool in_time = WaitAny({&finished, &limit}) == 0;
    // Joined even after a timeout, since the thread uses members of this fixture and must not
    // outlive it.
    run_.join();
    return in_time;
  }

  // Waits for Run to end by itself (bounded).
  void AwaitEnd() {
    EventCase finished(finished_);
    TimerCase limit(RealClock(), 20s);
    // An ASSERT in a helper leaves only the helper. The thread then stays joinable, and the
    // destructor cancels and joins it.
    ASSERT_EQ(WaitAny({&finished, &limit}), 0u);
    run_.join();
  }

  // Searches everything logged since the fixture was built, so a match may come from any earlier
  // step of the same test.
  bool Logged(std::string_view text) { return log_->Text().find(text) != std::string::npos; }

  static std::string Jwt() { return "Bearer " + *jwt::CreateToken("vivodareze", kSecret); }

  // Must be called before Start. With client_ca the server also gets the CA against which it
  // checks client certificates.
  void UseTLS(bool client_ca) {
    config_.TLSCertificate = pki_->server.certificate_pem;
    config_.TLSKey = pki_->server.private_key_pem;
    if (client_ca) config_.ClientCACertificate = pki_->ca.certificate_pem;
  }

  static TestPKI* pki_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<logging::Service> service_;
  ServerConfig config_;
  ServerDependencies deps_;
  std::shared_ptr<Server> server_;
  std::thread run_;
  CancelFunc cancel_;
  Event finished_;
  Result<void> result_;
  uint16_t port_ = 0;
};
TestPKI* ServerRun::pki_ = nullptr;

// The other paths answer 404 and not 401: in standalone mode they are not routes at all, so no
// authentication is reached.
TEST_F(ServerRun, StandaloneServesOnlyTheVersion) {
  config_.Standalone = true;
  Start();
  ASSERT_NE(port_, 0);
  auto version = Fetch(port_, "GET", "/_api/version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "{\"version\":\"1.2.3\",\"build\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(version->headers.Get("Content-Type"), "application/json");
  for (const char* path : {"/_api/role", "/metrics", "/_api/health"}) {
    auto res = Fetch(port_, "GET", path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(Logged("path not found"));
  EXPECT_TRUE(Logged("/metrics"));
  // The log shows the configured address with its port 0, not the port the system picked.
  EXPECT_TRUE(Logged("Listening on 127.0.0.1:0"));
  EXPECT_FALSE(Logged("unencrypted"));  // nothing secret passes a standalone server
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(result_);
}

// Walks one TLS server through its ways in: a client certificate, a JWT and the monitoring token,
// then no credentials at all.
TEST_F(ServerRun, MasterOverHTTPSWithClientCertificates) {
  UseTLS(true);
  config_.Role = client::RoleMaster;
  config_.JWTSecret = kSecret;
  config_.MonitoringBearerToken = "monitor";
  auto master = std::make_shared<FakeMaster>();
  deps_.Master = master;
  Start();
  ASSERT_NE(port_, 0);
  // Trusts the server's CA but shows no certificate. The handshake must still succeed, because a
  // missing certificate is answered by the route with 401 and not by TLS.
  ClientTLS anonymous{.ca_pem = pki_->ca.certificate_pem};
  ClientTLS with_cert{.ca_pem = pki_->ca.certificate_pem,
                      .certificate_pem = pki_->client.certificate_pem,
                      .private_key_pem = pki_->client.private_key_pem};

  // The client certificate alone admits on the health route.
  auto health = Fetch(port_, "GET", "/_api/health", {}, {}, &with_cert);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{}\n");

  auto role = Fetch(port_, "GET", "/_api/role", {{"Authorization", Jwt()}}, {}, &anonymous);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->body, "{\"role\":\"master\"}\n");

  // No credentials: 401 with the reason of the list's last method.
  auto refused = Fetch(port_, "GET", "/_api/health", {}, {}, &anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The error body ends without a newline, while the success body above ends with one; clients see
  // these exact bytes.
  EXPECT_EQ(refused->body, R"({"error":"Basic authentication not allowed: unauthorized"})");

  // The error's kind chooses the status, here 412, and the message is put in front of the kind's
  // own text. The previous request has been answered, so the field can be changed now.
  master->health_error = WithMessage(client::PreconditionFailedError, "Incoming status: failed");
  auto unhealthy = Fetch(port_, "GET", "/_api/health", {{"Authorization", "Bearer monitor"}}, {}, &anonymous);
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(unhealthy->status, 412);
  EXPECT_EQ(unhealthy->body, R"({"error":"Incoming status: failed: precondition failed"})");

  // The router's own answers.
  auto redirect = Fetch(port_, "GET", "/_api/version/", {}, {}, &anonymous);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->headers.Get("Location"), "/_api/version");
  // Like the redirect before it and the OPTIONS request after it, this carries no credentials and
  // still gets no 401: the router answers these before a route's authentication.
  auto wrong_method = Fetch(port_, "POST", "/_api/health", {}, {}, &anonymous);
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->headers.Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(wrong_method->body, "Method Not Allowed\n");
  auto options = Fetch(port_, "OPTIONS", "/_api/role", {}, {}, &anonymous);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->headers.Get("Allow"), "GET, OPTIONS");
  // EnableMetrics was not set, so the path is unknown even to a caller with the monitoring token.
  EXPECT_EQ(Fetch(port_, "GET", "/metrics", {{"Authorization", "Bearer monitor"}}, {}, &anonymous)->status, 404);

  EXPECT_TRUE(Logged("Listening on 127.0.0.1:0 using TLS"));
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(result_);
  EXPECT_TRUE(Logged("Closing server..."));
}

TEST_F(ServerRun, MetricsAndProfilingRoutes) {
  config_.DisableTLS = true;
  config_.EnableMetrics = true;
  config_.Profile = true;
  config_.MonitoringBearerToken = "monitor";
  Start();
  ASSERT_NE(port_, 0);
  HeaderList monitor = {{"Authorization", "Bearer monitor"}};
  ASSERT_TRUE(Fetch(port_, "GET", "/_api/version", monitor));  // counted once at least
  auto text = Fetch(port_, "GET", "/metrics", monitor);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200);
  EXPECT_NE(text->body.find("# TYPE vivodareze_server_requests counter"), std::string::npos) << text->body;
  EXPECT_NE(text->body.find("vivodareze_server_auth_failures"), std::string::npos);
  auto json = Fetch(port_, "GET", "/metrics.json", monitor);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->headers.Get("Content-Type"), "application/json");
  // The expected text stops right before the number, since the count depends on the requests made
  // so far in this process.
  EXPECT_NE(json->body.find(R"("vivodareze_server_requests":{"help":"Number of all HTTP requests","type":"counter","samples":[{"value":)"),
            std::string::npos)
      << json->body;
  EXPECT_TRUE(json->body.ends_with("}\n"));

  auto cmdline = Fetch(port_, "GET", "/debug/pprof/cmdline", monitor);
  ASSERT_TRUE(cmdline);
  // This is the name of the test's own binary, so renaming the build target breaks the check.
  EXPECT_NE(cmdline->body.find("vz_services_server_test"), std::string::npos);
  auto index = Fetch(port_, "GET", "/debug/pprof/", monitor);
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  // An unknown profile name is 404 with the token, while the next request, for a known one without
  // it, is 401.
  EXPECT_EQ(Fetch(port_, "GET", "/debug/pprof/nothing", monitor)->status, 404);
  EXPECT_EQ(Fetch(port_, "GET", "/debug/pprof/cmdline")->status, 401);
}

TEST_F(ServerRun, CPUProfileGoesThroughAPrivateFileThatIsRemoved) {
  config_.DisableTLS = true;
  config_.MonitoringBearerToken = "monitor";
  config_.Profile = true;
  // A temporary directory of the test's own, so that what the profile
  // leaves behind can be seen.
  std::string dir = (std::filesystem::temp_directory_path() / "vz-pprof-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, which is why it gets the
  // string's own buffer.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A link planted where a predictable name would lead the profiler.
  const std::filesystem::path victim = std::filesystem::path(dir) / "victim";
  {
    std::ofstream(victim) << "precious";
  }
  // With process id 1234 the link is called vivodareze-cpu-1234.prof. A profiler that opened that
  // name would write through the link and destroy the victim's text, which is compared further
  // down.
  std::filesystem::create_symlink(victim, std::filesystem::path(dir) /
                                              ("vivodareze-cpu-" + std::to_string(::getpid()) + ".prof"));
  // The pointer from getenv may not survive the setenv that follows, so the value is copied;
  // afterwards the pointer only tells whether the variable was set.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  // The server runs in this process and sees the changed TMPDIR, so the variable has to stay until
  // the profile has been answered.
  Start();
  ASSERT_NE(port_, 0);
  auto res = Fetch(port_, "GET", "/debug/pprof/profile?seconds=1", {{"Authorization", "Bearer monitor"}});
  // Put back before the answer is checked, so that a failing check does not leave later tests with
  // a removed directory. A variable that was unset becomes unset again, not empty.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(res);
  // GTEST_SKIP leaves the test at once, so the directory is removed first.
  if (res->status == 500 && res->body.find("not installed") != std::string::npos) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no gperftools CPU profiler";
  }
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->headers.Get("Content-Type"), "application/octet-stream");
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two entries are the victim and the link; a third would be a profile file left behind.
  EXPECT_EQ(content, "precious");
  // Nothing left but what the test made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  std::filesystem::remove_all(dir);
}

// Bytes of memory the process holds now.
size_t ResidentBytes() {
  // The first two fields are the total and the resident size, both in pages: 2560 resident pages
  // of 4096 bytes make 10 MiB. If the file cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Registers routes on a router of its own through the server's handle method and serves them with
// a plain HTTP server, so Run is not involved.
TEST_F(ServerRun, RoutesAuthenticateBeforeReadingABodyAndKeepTheirLimits) {
  config_.BearerToken = "token";
  auto server = NewServer(config_, deps_);
  // Atomic because the handler counts on a server thread while the test reads.
  std::atomic<int> uploads{0};
  http::Router router;
  const auto a = server->authenticators();
  ASSERT_TRUE(server->handle(router, "POST", "/upload", {a.tokenAuth},
                             [&](http::ResponseWriter& w, http::Request& r, const http::Params&) {
                               ++uploads;
                               // Admitted before the body, and the route's own
                               // authentication is not run a second time.
                               EXPECT_EQ(GetAuthToken(r.context).first, "token");
                               w.Write(std::to_string(r.body.size()));
                             }));
  // The last argument is the route's body limit; the upload route leaves it out and gets the
  // default one.
  ASSERT_TRUE(server->handle(router, "GET", "/look", {a.tokenAuth},
                             [](http::ResponseWriter& w, http::Request&, const http::Params&) { w.Write("seen"); },
                             kUnreadBody));
  ASSERT_TRUE(server->handle(router, "GET", "/query", {a.tokenAuth},
                             [](http::ResponseWriter& w, http::Request& r, const http::Params&) { w.Write(r.body); }));
  http::ServerOptions options{.address = "127.0.0.1:0"};
  // The router has to be installed before the options are moved into Listen.
  router.Install(options);
  auto listening = http::Server::Listen(std::move(options));
  ASSERT_TRUE(listening);
  std::unique_ptr<http::Server> http_server = std::move(*listening);
  std::thread serve([&] { (void)http_server->Serve(); });
  // Runs on every way out of the test, including a failed ASSERT. Close comes first because Serve
  // returns only then, and the join waits for that.
  Defer stop([&] {
    http_server->Close();
    serve.join();
  });
  uint16_t port = http_server->port();

  // Without credentials 30 MiB (within the limit) are refused at the header
  // and never kept.
  size_t before = ResidentBytes();
  auto conn = TestConnection::Dial(port, nullptr, 10s);
  ASSERT_TRUE(conn);
  // Announces 30 MiB (30 * 1048576 = 31457280) but sends the header alone, so the answer that
  // follows cannot have waited for the body.
  ASSERT_TRUE((*conn)->Send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 31457280\r\n\r\n"));
  auto refused = (*conn)->ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"error":"getBearerToken failed: No Authorization found: unauthorized"})");
  const std::string block(1 << 20, 'x');
  bool cut_off = false;
  // The first blocks may still fit into socket buffers after the server has closed, so the loop
  // goes on until a Send fails, at most for the announced 30 MiB.
  for (int i = 0; i < 30 && !cut_off; ++i) cut_off = !(*conn)->Send(block);
  EXPECT_TRUE(cut_off);
  // Client and server share this process, so the 16 MiB margin covers the client's 1 MiB block and
  // other noise, yet is well below the 30 MiB a stored body would add.
  EXPECT_LT(ResidentBytes(), before + (16u << 20));
  EXPECT_EQ(uploads, 0);

  // Above the route's limit even with credentials: 413 at the header.
  auto big = TestConnection::Dial(port);
  ASSERT_TRUE(big);
  // One byte over the default limit, and again no body is sent: the announced length alone
  // decides.
  ASSERT_TRUE((*big)->Send("POST /upload HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer token\r\nContent-Length: " +
                           std::to_string(http::kDefaultMaxBodyBytes + 1) + "\r\n\r\n"));
  auto too_large = (*big)->ReadResponse();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);

  auto ok = Fetch(port, "POST", "/upload", {{"Authorization", "Bearer token"}}, std::string(100000, 'y'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "100000");
  // Exactly one call: neither the 401 nor the 413 request reached the handler.
  EXPECT_EQ(uploads, 1);

  // A GET route takes a body; one that reads none answers as without it,
  // up to its limit.
  auto query = Fetch(port, "GET", "/query", {{"Authorization", "Bearer token"}}, "{\"a\":1}");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->body, "{\"a\":1}");
  auto get_with_body = Fetch(port, "GET", "/look", {{"Authorization", "Bearer token"}}, "{}");
  ASSERT_TRUE(get_with_body);
  EXPECT_EQ(get_with_body->status, 200);
  EXPECT_EQ(get_with_body->body, "seen");
  auto get = Fetch(port, "GET", "/look", {{"Authorization", "Bearer token"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "seen");
  // One byte over the limit given to this route, though its handler never looks at the body.
  auto get_with_too_much = Fetch(port, "GET", "/look", {{"Authorization", "Bearer token"}},
                                 std::string(kUnreadBody + 1, 'z'));
  ASSERT_TRUE(get_with_too_much);
  EXPECT_EQ(get_with_too_much->status, 413);
}

// The handler waits on its request's context, so Stop can succeed only if cancelling Run also ends
// the contexts of running requests.
TEST_F(ServerRun, CancellingEndsABlockedRequestAndReturnsNoError) {
  config_.DisableTLS = true;
  config_.JWTSecret = kSecret;
  auto master = std::make_shared<FakeMaster>();
  master->block = true;
  deps_.Master = master;
  Start();
  ASSERT_NE(port_, 0);
  auto conn = TestConnection::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /_api/health HTTP/1.1\r\nHost: a\r\nAuthorization: " + Jwt() + "\r\n\r\n"));
  // Without this wait the cancel could come before the request reached the handler, and the test
  // would prove nothing.
  master->entered.Wait();
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(result_);
  EXPECT_TRUE(master->returned.Fired());  // joined before Run returned
  EXPECT_TRUE((*conn)->WaitClosed(10s));
  EXPECT_TRUE(Logged("Closing server..."));
}

TEST_F(ServerRun, PortInUseFailsRun) {
  config_.DisableTLS = true;
  // Listening is enough to occupy the port; the holder is never served and lives until the test
  // ends.
  auto holder = http::Server::Listen({.address = "127.0.0.1:0", .handler = [](auto&, auto&) {}});
  ASSERT_TRUE(holder);
  config_.Address = (*holder)->address();
  Start();
  // Run must end by itself here, so nothing is cancelled.
  AwaitEnd();
  ASSERT_FALSE(result_);
  EXPECT_NE(result_.error().Text().find("already in use"), std::string::npos) << result_.error().Text();
  EXPECT_FALSE(Logged("Closing server..."));
}

// Neither a certificate nor DisableTLS is set: the server still starts in plain HTTP but says so
// in its log.
TEST_F(ServerRun, PlainHTTPWithoutTLSConfigurationWarns) {
  config_.JWTSecret = kSecret;
  Start();
  ASSERT_NE(port_, 0);
  auto version = Fetch(port_, "GET", "/_api/version", {{"Authorization", Jwt()}});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_TRUE(Logged("No TLS certificate configured (server.keyfile"));
  EXPECT_TRUE(Logged("unencrypted"));
}

TEST_F(ServerRun, UnusableTLSMaterialFailsRun) {
  struct Case {
    std::function<void(ServerConfig&)> setup;
    std::string error;
  } cases[] = {
      {[](ServerConfig& c) { c.TLSKeyFile = "/nonexistent/keyfile.pem"; }, "/nonexistent/keyfile.pem"},
      {[](ServerConfig& c) {
         // Certificate and key come from two different pairs, so they do not fit together.
         c.TLSCertificate = pki_->server.certificate_pem;
         c.TLSKey = pki_->client.private_key_pem;
       },
       ""},
      // A client CA but no server certificate: the listener cannot start.
      {[](ServerConfig& c) { c.ClientCACertificate = pki_->ca.certificate_pem; }, "no server certificate"},
      // With TLS disabled the client CA is still read.
      {[](ServerConfig& c) {
         c.DisableTLS = true;
         c.ClientCACertificate = "not a certificate";
       },
       "Invalid certificate"},
  };
  for (auto& c : cases) {
    // Starts from a new configuration so that no case inherits TLS settings from the one before.
    config_ = ServerConfig{.Address = "127.0.0.1:0"};
    c.setup(config_);
    // Called on the test's own thread: every case has to fail during the start, and a server that
    // did start would block here.
    auto result = NewServer(config_, deps_)->Run(Context::Background());
    ASSERT_FALSE(result) << c.error;
    EXPECT_NE(result.error().Text().find(c.error), std::string::npos) << result.error().Text();
  }
}

TEST_F(ServerRun, CertificateExpiryWatcher) {
  // Starts at the real time because the certificate's dates are real ones; from here on the clock
  // moves only through Advance.
  ManualClock clock(RealClock().Now());
  // Expires in 10 days and 23 hours: the gauge says 10, no warning yet.
  config_.DisableTLS = false;
  auto cert = http::testing::MakeCertificate(
      {.common_name = "localhost", .ip_addresses = {"127.0.0.1"}, .valid_for = std::chrono::hours(24 * 10 + 23)},
      &pki_->ca);
  config_.TLSCertificate = cert.certificate_pem;
  config_.TLSKey = cert.private_key_pem;
  std::atomic<int> calls{0};
  deps_.TLSCertificateExpiresSoon = [&](Time) { ++calls; };
  // The context carries the manual clock into Run, while the 20-second limit in Start stays on the
  // real clock.
  Start(Context::Background(clock));
  ASSERT_NE(port_, 0);
  // A waiting timer means the watcher has finished its check and sleeps until the next one, so the
  // gauge, the calls and the log can be read.
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(GaugeValue("vivodareze_server_tls_certificate_expiration_days"), 10);
  EXPECT_EQ(calls, 0);
  // Ten days are logged as one week, since only whole weeks count.
  EXPECT_TRUE(Logged("TLS certificate will expire 1 week from now"));
  Time expires = server_->tlsExpirationDate();
  // Day by day until less than 24 hours are left: one call, then no more.
  for (int day = 1; day <= 12; ++day) {
    // About 263 hours are left at the start. Day 8 leaves 71, day 9 leaves 47, day 10 leaves 23,
    // and day 11 is one hour past the expiry. Day 9 falls between the two conditions below, so the
    // loop leaves the number of calls open there.
    clock.Advance(24h);
    ASSERT_TRUE(clock.AwaitTimers(1));
    // The warning comes between 47 and 24 hours before the expiry.
    if (clock.Now() <= expires - 48h) {
      EXPECT_EQ(calls, 0) << day;
    }
    if (clock.Now() > expires - 24h) {
      EXPECT_EQ(calls, 1) << day;
    }
  }
  EXPECT_EQ(calls, 1);
  // After day 12 the certificate has been expired for about 25 hours.
  EXPECT_LE(GaugeValue("vivodareze_server_tls_certificate_expiration_days"), 0);
  EXPECT_TRUE(Logged("ago"));
  EXPECT_TRUE(Stop());
}

// With 20 hours left the very first check has to warn, without the clock being moved; whole days
// are counted, so the gauge shows 0.
TEST_F(ServerRun, CertificateExpiringWithinADayWarnsAtStart) {
  ManualClock clock(RealClock().Now());
  auto cert = http::testing::MakeCertificate(
      {.common_name = "localhost", .ip_addresses = {"127.0.0.1"}, .valid_for = std::chrono::hours(20)}, &pki_->ca);
  config_.TLSCertificate = cert.certificate_pem;
  config_.TLSKey = cert.private_key_pem;
  Event called;
  deps_.TLSCertificateExpiresSoon = [&](Time) { called.Fire(); };
  Start(Context::Background(clock));
  // Once the timer is set the first check is over, so the event can be tested without waiting for
  // it.
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_TRUE(called.Fired());
  EXPECT_EQ(GaugeValue("vivodareze_server_tls_certificate_expiration_days"), 0);
}

// The exact bytes of the two success forms and of an error, on the wire.
TEST(Answers, ExactBytesOnTheWire) {
  auto server = http::Server::Listen({.address = "127.0.0.1:0", .handler = [](http::ResponseWriter& w, http::Request& r) {
                                        // Without a value the body is a bare pair of braces and no
                                        // newline; the form with a value, on the next line, ends
                                        // with one.
                                        if (r.path == "/none") (void)sendJSON(w, 200);
                                        if (r.path == "/empty") (void)sendJSON(w, 200, client::ErrorResponse{});
                                        if (r.path == "/error") handleError(w, WithMessage(client::NotFoundError, "task 't<1>'"));
                                      }});
  ASSERT_TRUE(server);
  // Serve blocks until Close, so it needs a thread, which is joined at the end.
  std::thread serving([&] { (void)(*server)->Serve(); });
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/none", 200, "{}"},
               {"/empty", 200, "{\"error\":\"\"}\n"},
               {"/error", 404, "{\"error\":\"task 't\\u003c1\\u003e': not found\"}"}};
  for (const auto& c : cases) {
    auto res = Fetch((*server)->port(), "GET", c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
  }
  (*server)->Close();
  serving.join();
}

}  // namespace
}  // namespace vivodareze::services::server

namespace vivodareze::services::server {
namespace {

TEST(LogWriter, DropsHandshakeErrorsAndLogsTheRestTrimmed) {
  auto memory = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::LoggerOptions{.outputs = {{log::Format::kJSON, false, memory}}});
  logWriter(logger, "http: TLS handshake error from 10.0.0.1:5: EOF\n");
  EXPECT_EQ(memory->Text(), "");
  // The surrounding spaces and the newline are there to be trimmed.
  logWriter(logger, "  http: Accept error: too many open files; retrying in 5ms \n");
  auto lines = memory->Lines();
  // One line after two calls: the handshake message added nothing, not even an empty entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"http: Accept error: too many open files; retrying in 5ms")"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vivodareze::services::server
