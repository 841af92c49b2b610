/*
 * Checks how the server admits or refuses a request by JWT, bearer token, basic credentials or
 * client certificate, and what the request context then holds. A fixture supplies the
 * configuration, a fake worker and a password callback, and builds the server from them on first
 * use. Single methods are called through member pointers. Lists of them run through auth with a
 * small handler that records the outcome, since order and the failure counter matter only there.
 * The last tests cover secret comparison, and the path from request headers through ctxr into the
 * context and on to the log record.
 */
#include "services/server/authentication.h"

#include <gtest/gtest.h>

#include "platform/base64/base64.h"

#include "client/status_error.h"
#include "metrics/metrics.h"
#include "pkg/jwt/jwt.h"
#include "pkg/logging/logging.h"
#include "platform/log/writer.h"
#include "services/server/context.h"
#include "services/server/server.h"
#include "services/server/unimplemented_api.h"

namespace vivodareze::services::server {
namespace {

using namespace keys;

// Signs the tokens of Jwt() and is also the secret in the fixture's configuration, so those tokens
// verify. The "jwt other secret" case signs with a different one to be refused.
constexpr char kJWTSecret[] = "jwt-secret";

// Accepts a single pair of channel and token. A right token on another channel is refused, which
// shows that the method under test hands over both the route's channel name and the token.
class FakeWorker : public UnimplementedWorkerAPI {
 public:
  Result<void> Health(const Context&) override { return Ok(); }
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    return channel == "chan-a" && token == "token-a";
  }
};

std::string Basic(std::string_view plain) { return "Basic " + base64::Encode(plain); }

// An empty value adds no header at all, so cases written with "" test a missing header. A value of
// blanks does add one, which is how the tables tell a blank header from an absent one.
http::Request WithAuthorization(std::string value) {
  http::Request r;
  r.method = "GET";
  r.path = "/x";
  if (!value.empty()) r.headers.Add("Authorization", value);
  return r;
}

// A request over TLS whose client certificate chain was verified.
http::Request VerifiedTLS(std::string authorization = "") {
  http::Request r = WithAuthorization(std::move(authorization));
  auto tls = std::make_shared<http::TLSState>();
  // The leaf has an e-mail address but no DNS name, and the CA has both. The names a test gets
  // back therefore show which certificate each kind was taken from.
  tls->peer_certificates = {{"leaf", {}, {"ops@example.com"}}, {"ca", {"ca.example"}, {"ca@example.com"}}};
  // A non-empty list of verified chains is what makes this certificate count: the "client cert
  // unverified" case, whose TLS state has none, is refused.
  tls->verified_chains = {{"leaf", "ca"}};
  r.tls = tls;
  return r;
}

// Tests may change config_ and deps_ up to their first call of server(), which builds the server.
// not_ready_ can be changed at any time, because the password callback reads it through this on
// each call.
class Authentication : public ::testing::Test {
 protected:
  Authentication() {
    config_.JWTSecret = kJWTSecret;
    config_.BearerToken = "worker-token";
    config_.MonitoringBearerToken = "monitor-token";
    config_.ClientCACertificate = "(a CA)";
    deps_.Worker = std::make_shared<FakeWorker>();
    // Stores what it was given before it decides, so a test can inspect how the header was split
    // even when the credentials are refused.
    deps_.VerifyBasicAuth = [this](std::string_view user, std::string_view password) -> Result<void> {
      seen_user_ = std::string(user);
      seen_password_ = std::string(password);
      // Wraps ServiceUnavailableError rather than making a plain error. That is what separates
      // "cannot judge yet" (503) from "wrong password" (401) in the tests that go through auth.
      if (not_ready_) return Failure(Wrap(client::ServiceUnavailableError, "leader is not initialized"));
      if (user == "root" && password == "pw") return Ok();
      return Failure(New("wrong password"));
    };
  }

  // Built once and then kept, so a later change of config_ or deps_ does not lead to a new server
  // within the same test.
  Server& server() {
    if (!server_) server_ = NewServer(config_, deps_);
    return *server_;
  }

  std::string Jwt() { return "Bearer " + *jwt::CreateToken("vivodareze", kJWTSecret); }

  ServerConfig config_;
  ServerDependencies deps_;
  std::shared_ptr<Server> server_;
  std::string seen_user_, seen_password_;
  bool not_ready_ = false;
};

// The scheme is matched without regard to case, and blanks around the token are dropped while
// those inside stay: "  BEARER    tok en  " gives "tok en". A scheme with nothing but blanks after
// it counts as no bearer prefix, not as an empty token.
TEST(GetBearerToken, Table) {
  struct Case {
    std::string header;
    std::string token;
    std::string error;
  } cases[] = {
      {"", "", "No Authorization found"},
      {"   ", "", "No Authorization found"},
      {"Bearer", "", "No bearer prefix"},
      {"Bearer   ", "", "No bearer prefix"},
      {"Basic abc", "", "No bearer prefix"},
      {"bearer abc", "abc", ""},
      {"  BEARER    tok en  ", "tok en", ""},
  };
  for (const auto& c : cases) {
    auto token = getBearerToken(WithAuthorization(c.header));
    // An empty error text marks a case that must succeed; only then is the token compared.
    if (c.error.empty()) {
      ASSERT_TRUE(token) << c.header;
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token) << c.header;
      EXPECT_EQ(token.error().Text(), c.error);
    }
  }
}

// Calls each method directly, without auth, so the texts are the methods' own and lack the ":
// unauthorized" that auth's answer ends with. The near misses matter: a token that differs in the
// last letter's case, one that merely starts with the right token, and the worker token offered to
// the monitoring method.
TEST_F(Authentication, EachMethodAdmitsAndRefuses) {
  using Method = Result<Context> (Server::*)(const http::Request&, const http::Params&) const;
  struct Case {
    const char* name;
    Method method;
    http::Request request;
    http::Params params;
    std::string error;      // empty: admitted
    std::string auth_type;  // when admitted
  };
  // The direct-queue method reads the channel from the route parameter "name". Both lists go with
  // the same token, so only the channel decides between admission and "Invalid token".
  http::Params chan_a(std::vector<std::pair<std::string, std::string>>{{"name", "chan-a"}});
  http::Params chan_b(std::vector<std::pair<std::string, std::string>>{{"name", "chan-b"}});
  std::vector<Case> cases = {
      {"jwt", &Server::jwtAuth, WithAuthorization(Jwt()), {}, "", "jwt"},
      {"jwt other secret", &Server::jwtAuth,
       WithAuthorization("Bearer " + *jwt::CreateToken("vivodareze", "other")), {}, "VerifyVivodaRezeJwtHeader failed: ", ""},
      {"jwt none", &Server::jwtAuth, WithAuthorization(""), {}, "VerifyVivodaRezeJwtHeader failed: No Authorization found", ""},
      {"token", &Server::tokenAuth, WithAuthorization("Bearer worker-token"), {}, "", "token"},
      {"token wrong", &Server::tokenAuth, WithAuthorization("Bearer worker-tokeN"), {}, "Invalid token", ""},
      {"token prefix", &Server::tokenAuth, WithAuthorization("Bearer worker-token-longer"), {}, "Invalid token", ""},
      {"token none", &Server::tokenAuth, WithAuthorization(""), {}, "getBearerToken failed: No Authorization found", ""},
      {"monitoring", &Server::monitoringTokenAuth, WithAuthorization("Bearer monitor-token"), {}, "", "token"},
      {"monitoring with worker token", &Server::monitoringTokenAuth, WithAuthorization("Bearer worker-token"), {},
       "Invalid token", ""},
      {"direct mq", &Server::directMQTokenWorkerAuth, WithAuthorization("Bearer token-a"), chan_a, "", "token"},
      {"direct mq other channel", &Server::directMQTokenWorkerAuth, WithAuthorization("Bearer token-a"), chan_b,
       "Invalid token", ""},
      {"direct mq none", &Server::directMQTokenWorkerAuth, WithAuthorization("Basic x"), chan_a,
       "getBearerToken failed: No bearer prefix", ""},
      {"any token", &Server::directMQAnyTokenAuth, WithAuthorization("Bearer whatever"), {}, "", "token"},
      {"any token none", &Server::directMQAnyTokenAuth, WithAuthorization(""), {},
       "getBearerToken failed: No Authorization found", ""},
      {"basic", &Server::basicAuth, WithAuthorization(Basic("root:pw")), {}, "", "basic"},
      {"basic wrong", &Server::basicAuth, WithAuthorization(Basic("root:nope")), {},
       "VerifyBasicAuth failed: wrong password", ""},
      {"basic no colon", &Server::basicAuth, WithAuthorization(Basic("rootpw")), {}, "invalid plain text format", ""},
      {"basic bad base64", &Server::basicAuth, WithAuthorization("Basic cm9vdDpwdw"), {},
       "base64 decoding failed: illegal base64 data at input byte 10", ""},
      {"basic bearer", &Server::basicAuth, WithAuthorization("Bearer x"), {}, "No basic prefix", ""},
      {"basic none", &Server::basicAuth, WithAuthorization(""), {}, "No Authorization found", ""},
      {"client cert", &Server::clientCertAuth, VerifiedTLS(), {}, "", "client-cert"},
      {"client cert plain", &Server::clientCertAuth, WithAuthorization(""), {}, "No TLS in request", ""},
  };
  // TLS is present here but nothing was verified. It differs from "client cert plain", where the
  // TLS pointer is null, and each of the two has its own error text.
  http::Request unverified = WithAuthorization("");
  unverified.tls = std::make_shared<http::TLSState>();
  cases.push_back({"client cert unverified", &Server::clientCertAuth, unverified, {}, "No verified certificate chains", ""});

  for (auto& c : cases) {
    auto admitted = (server().*c.method)(c.request, c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().Text();
      // Checked before the next line dereferences the pointer: Value answers null for a key that
      // was not set.
      ASSERT_NE(admitted->Value(ctxAuthTypeKey), nullptr) << c.name;
      EXPECT_EQ(*admitted->Value(ctxAuthTypeKey), c.auth_type) << c.name;
    } else {
      ASSERT_FALSE(admitted) << c.name;
      // Compares only the beginning, because the case with the other JWT secret lists just the
      // prefix and leaves the verifier's own wording open.
      EXPECT_TRUE(admitted.error().Text().starts_with(c.error)) << c.name << ": " << admitted.error().Text();
    }
  }
}

// The request carries a well-formed bearer token and a verified certificate chain, so the refusals
// of the JWT and certificate methods come from the empty configuration and not from poor
// credentials.
TEST_F(Authentication, MethodsThatAreNotConfiguredRefuse) {
  // Must come before the first call of server(), which would otherwise have been built with the
  // fixture's full configuration.
  config_ = ServerConfig{};
  deps_ = ServerDependencies{};
  auto r = VerifiedTLS(Jwt());
  EXPECT_EQ(server().jwtAuth(r, {}).error().Text(), "JWT authentication not allowed");
  EXPECT_EQ(server().tokenAuth(r, {}).error().Text(), "Bearer token authentication not allowed");
  EXPECT_EQ(server().monitoringTokenAuth(r, {}).error().Text(), "Bearer token authentication not allowed");
  EXPECT_EQ(server().basicAuth(r, {}).error().Text(), "Basic authentication not allowed");
  EXPECT_EQ(server().clientCertAuth(r, {}).error().Text(), "Client certificate authentication not allowed");
  // Without a worker no direct-queue token is valid.
  EXPECT_EQ(server().directMQTokenWorkerAuth(WithAuthorization("Bearer token-a"), http::Params(std::vector<std::pair<std::string, std::string>>{{"name", "chan-a"}}))
                .error()
                .Text(),
            "Invalid token");
}

// A password may contain colons and a user name may not: "root:p:w" gives user "root" and password
// "p:w". Either side may be empty and is still passed on to the callback.
TEST_F(Authentication, BasicCredentialsSplitAtTheFirstColon) {
  struct Case {
    std::string plain, user, password;
  } cases[] = {{"root:", "root", ""}, {":pw", "", "pw"}, {"root:p:w", "root", "p:w"}};
  // The fake refuses all three pairs, so the result is dropped and only what the callback recorded
  // is compared.
  for (const auto& c : cases) {
    (void)server().basicAuth(WithAuthorization(Basic(c.plain)), {});
    EXPECT_EQ(seen_user_, c.user);
    EXPECT_EQ(seen_password_, c.password);
  }
  // substr(6) cuts the six characters of "Basic " off the helper's result, so that the scheme can
  // be put back in mixed case with extra blanks on both sides.
  auto admitted = server().basicAuth(WithAuthorization("  bAsIc   " + Basic("root:pw").substr(6) + "  "), {});
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted->Value(ctxUserNameKey), "root");
  // Basic authentication stores a user name but no token, which the lookup reports as not found.
  EXPECT_EQ(GetAuthToken(*admitted).second, false);
}

TEST_F(Authentication, ClientCertificateNamesComeFromTheFirstCertificateThatHasThem) {
  auto admitted = server().clientCertAuth(VerifiedTLS(), {});
  ASSERT_TRUE(admitted);
  // The leaf lists no DNS names, so the search moves on to the CA. The e-mail addresses below stop
  // at the leaf, and the CA's are not added to them.
  EXPECT_EQ(*admitted->Value(ctxHostsKey), std::vector<std::string>{"ca.example"});
  EXPECT_EQ(*admitted->Value(ctxEmailAddressesKey), std::vector<std::string>{"ops@example.com"});
  EXPECT_TRUE(IsClientCertAuthenticated(*admitted));
  EXPECT_FALSE(GetAuthToken(*admitted).second);
}

// Runs a request through auth with the given list and answers what the
// handler saw.
struct Outcome {
  // The fields filled by the handler keep these defaults when the request is refused, since the
  // handler does not run then; status and body are set in both cases.
  int status = 0;
  std::string body;
  std::string auth_type;
  bool has_hosts = false;
  std::string token;
};

// Wraps a recording handler in auth and calls it at once. The handler writes to out by reference,
// which holds because the call ends before out is returned.
Outcome RunAuth(std::vector<authenticator> methods, http::Request r) {
  Outcome out;
  http::ResponseWriter w;
  auth(std::move(methods), [&](http::ResponseWriter& w2, http::Request& req, const http::Params&) {
    // Reads the context of the request the handler receives, which is where auth leaves the result
    // of the method that admitted it.
    if (auto* t = req.context.Value(ctxAuthTypeKey)) out.auth_type = *t;
    out.has_hosts = req.context.Value(ctxHostsKey) != nullptr;
    out.token = GetAuthToken(req.context).first;
    w2.Write("ok");
  })(w, r, {});
  out.status = w.status();
  out.body = w.body();
  return out;
}

TEST_F(Authentication, TheRouteListDecidesInOrder) {
  auto a = server().authenticators();
  // The counter is shared by the whole process, so the test compares against its value at the
  // start instead of expecting zero.
  double failures = metrics::AuthFailuresCounter().Value();

  // Both a verified certificate and a valid JWT: the first method of the list wins.
  auto jwt_first = RunAuth({a.jwtAuth, a.clientCertAuth}, VerifiedTLS(Jwt()));
  EXPECT_EQ(jwt_first.auth_type, "jwt");
  EXPECT_FALSE(jwt_first.has_hosts);  // nothing of the other method
  // substr(7) removes "Bearer ", leaving the bare token as the context holds it.
  EXPECT_EQ(jwt_first.token, Jwt().substr(7));
  EXPECT_EQ(RunAuth({a.clientCertAuth, a.jwtAuth}, VerifiedTLS(Jwt())).auth_type, "client-cert");
  // Admitted by a later method after earlier failures: nothing counted.
  EXPECT_EQ(RunAuth({a.tokenAuth, a.jwtAuth, a.monitoringTokenAuth}, WithAuthorization("Bearer monitor-token")).auth_type,
            "token");
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures);

  // Nobody admits: 401 with the last method's reason, counted once.
  auto refused = RunAuth({a.jwtAuth, a.clientCertAuth, a.basicAuth}, WithAuthorization(""));
  // All three methods fail, yet the counter rises by one: it counts refused requests, not failed
  // methods. The reason shown is that of basicAuth, the last in the list.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"No Authorization found: unauthorized"})");
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures + 1);

  // No route parameters are given and the token is unknown, so the fake worker refuses. This
  // second refused request brings the total to failures + 2.
  auto wrong_channel = RunAuth({a.directMQTokenWorkerAuth}, WithAuthorization("Bearer token-b"));
  EXPECT_EQ(wrong_channel.body, R"({"error":"Invalid token: unauthorized"})");
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures + 2);
}

// A verdict of "service unavailable" outweighs plain refusals. With basic credentials the password
// callback is reached and reports it; with a bearer token basicAuth stops at the missing prefix,
// so the callback is not asked and tokenAuth can admit.
TEST_F(Authentication, AMasterThatIsNotReadyAnswers503) {
  not_ready_ = true;
  auto a = server().authenticators();
  double failures = metrics::AuthFailuresCounter().Value();
  // basicAuth stands between two methods that refuse a basic header. The answer still carries its
  // reason rather than that of tokenAuth, the last in the list.
  auto answer = RunAuth({a.jwtAuth, a.basicAuth, a.tokenAuth}, WithAuthorization(Basic("root:pw")));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body,
            R"({"error":"VerifyBasicAuth failed: leader is not initialized: service unavailable"})");
  // A request that could not be judged is not an authentication failure, so the counter stays
  // where it was.
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures);
  // A bearer token on the same route is judged by the other methods as usual.
  EXPECT_EQ(RunAuth({a.jwtAuth, a.basicAuth, a.tokenAuth}, WithAuthorization("Bearer worker-token")).auth_type,
            "token");
}

// Covers a difference in the last byte, a text that is a prefix of the other, and empty texts.
// Only the results are checked; time is not measured.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(RequestContext, CtxrRecordsTheCallerAndTheProviderLogsIt) {
  http::Request r;
  r.remote_addr = "10.0.0.1:4000";
  // Written in lower case while ctxr asks for the name in mixed case, so the lookup has to ignore
  // case.
  r.headers.Add("x-vivodareze-client-id", "host-1");
  r.headers.Add("X-Allow-Forward-To-Leader", "false");
  Context seen = Context::Background();
  http::ResponseWriter w;
  // The handler copies the context out, so it can be examined after the call. Both requests below
  // reuse seen, and each call replaces it as a whole.
  ctxr([&](http::ResponseWriter&, http::Request& req, const http::Params&) { seen = req.context; })(w, r, {});
  EXPECT_EQ(*seen.Value(ctxRemoteAddrKey), "10.0.0.1:4000");
  EXPECT_EQ(*seen.Value(ctxClientIDKey), "host-1");
  EXPECT_TRUE(IsForwardRequestAllowed(seen));  // any non-empty value
  EXPECT_EQ(seen.Value(ctxAuthTypeKey), nullptr);

  // An empty forwarding header counts the same as a missing one, and without a client ID header
  // the key stays unset rather than holding an empty text.
  http::Request bare;
  bare.headers.Add("X-Allow-Forward-To-Leader", "");
  ctxr([&](http::ResponseWriter&, http::Request& req, const http::Params&) { seen = req.context; })(w, bare, {});
  EXPECT_FALSE(IsForwardRequestAllowed(seen));
  EXPECT_EQ(seen.Value(ctxClientIDKey), nullptr);
  ASSERT_NE(seen.Value(ctxRemoteAddrKey), nullptr);  // set even when empty

  // Records written for the request carry the caller, never its token.
  Context ctx = WithValue(WithValue(Context::Background(), ctxAuthTypeKey, std::string("client-cert")), ctxHostsKey,
                          std::vector<std::string>{"a.example"});
  // Set but empty, so the record must show "auth.email":[]. The client ID is not set at all, so
  // its field must be missing.
  ctx = WithValue(ctx, ctxEmailAddressesKey, std::vector<std::string>{});
  ctx = WithValue(ctx, ctxAuthTokenKey, std::string("secret-token"));
  ctx = WithValue(ctx, ctxRemoteAddrKey, std::string("10.0.0.1:4000"));
  auto memory = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::LoggerOptions{.outputs = {{log::Format::kJSON, false, memory}}});
  // The logger gets the caller's fields from the provider that context.cpp registers at start-up;
  // nothing here adds them by hand.
  logging::With(ctx, logger).Logger().Info().Msg("hello");
  std::string line = memory->Text();
  EXPECT_NE(line.find(R"("auth.type":"client-cert")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("auth.dnsnames":["a.example"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("auth.email":[])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("remote.addr":"10.0.0.1:4000")"), std::string::npos) << line;
  EXPECT_EQ(line.find("remote.client.id"), std::string::npos) << line;
  // The token was put into the context above, so its absence shows that the provider leaves it
  // out.
  EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace vivodareze::services::server
