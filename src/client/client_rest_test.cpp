/*
 * Checks the REST client against fake masters that answer with a chosen status and body, or hold a
 * request until they stop. Most tests build a client through MakeClient, call an operation such as
 * Health or Version, then compare the result with what the masters recorded. The counts of
 * requests show which endpoints were tried, so they carry as much of the proof as the returned
 * value. Tests about time put a ManualClock in the call's Context, which lets an hour or a
 * time-out pass without waiting. The last tests leave failover aside and cover construction
 * errors, shared HTTP clients, TLS verification and connection metrics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "client/testing/fake_master.h"
#include "client/client_rest_internal.h"
#include "client/status_error.h"
#include "metrics/connection.h"
#include "pkg/jwt/jwt.h"
#include "pkg/retry/retry.h"

namespace vivodareze::client {
namespace {

using testing::FakeMaster;
using testing::Seen;

// Decodes as a Version answer. The metrics test also uses its length as a lower bound for the
// bytes received.
constexpr const char* kVersionBody = R"({"version":"2.1.0","build":"abc"})";

// Builds the client through the public factory, then casts it down to the concrete class, because
// the tests need SetPreferredHost and IsPreferredHost, which that class declares itself. The
// internal flag is fixed to true here; a test that needs an external client calls the factory
// directly.
std::shared_ptr<VivodaRezeClient> MakeClient(const std::vector<std::string>& endpoints,
                                             AuthenticationConfig auth = {}, const TLSConfig* tls = nullptr,
                                             std::vector<std::string> client_id = {}, bool fixed = false) {
  auto c = NewVivodaRezeClient(endpoints, fixed, /*internal=*/true, auth, tls, client_id);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::dynamic_pointer_cast<VivodaRezeClient>(*c);
}

// A URL on which nothing listens.
std::string ClosedURL() {
  // The fake master picks the address and is destroyed before the return, so a later connect to
  // that address is refused. The "refused" case relies on this to see ECONNREFUSED.
  auto m = std::make_unique<FakeMaster>(FakeMaster::Answer(200, ""));
  std::string url = m->URL();
  m.reset();
  return url;
}

// The first endpoint tried answers (or fails) as the case says; the second is
// healthy. Only temporary statuses move on to the second.
TEST(RestClientTest, FailsOverOnlyOnTemporaryStatuses) {
  struct Case {
    const char* name;
    int status;  // 0: the first endpoint refuses the connection
    const char* body;
    // True when the second master must be asked: it then counts one request, otherwise none.
    bool fails_over;
  } cases[] = {
      {"503", 503, "", true},
      {"500", 500, R"({"error":"boom"})", true},
      {"408", 408, "", true},
      {"404", 404, R"({"error":"no such thing"})", false},
      {"204", 204, "", false},
      {"401", 401, "", false},
      {"refused", 0, "", false},
      {"bad body", 200, "not json", false},
  };
  // Servers and client are new for each case, so the counts start at zero and no preferred host is
  // carried over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMaster first(FakeMaster::Answer(c.status, c.body));
    FakeMaster second(FakeMaster::Answer(200, kVersionBody));
    // With status 0 the client gets the closed address instead; the first master still runs, but
    // its URL is not in the client's list.
    std::string first_url = c.status ? first.URL() : ClosedURL();
    auto client = MakeClient({first_url, second.URL()});
    // Make the first endpoint the preferred one, so that it is tried first.
    std::string first_host = first_url.substr(std::string("http://").size());
    client->SetPreferredHost(first_host, RealClock());

    auto v = client->Version(Context::Background());
    EXPECT_EQ(second.Count(), c.fails_over ? 1u : 0u);
    if (c.fails_over) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(v->Version, "2.1.0");
      // The answering endpoint is now preferred.
      EXPECT_TRUE(client->IsPreferredHost(second.HostPort(), RealClock()).first);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    const Error& err = v.error();
    if (c.status == 0) {
      auto* sys = As<SystemError>(err);
      ASSERT_NE(sys, nullptr) << err.Text();
      // The errno stays reachable through whatever wraps the transport error, so a caller can tell
      // a refused connection from an HTTP status.
      EXPECT_EQ(sys->code(), ECONNREFUSED);
    } else if (c.status == 200) {
      // An undecodable 200 answer ends the call instead of moving on, and the error names the
      // method and the full URL that was asked.
      EXPECT_TRUE(err.Text().starts_with("Failed decoding response data from GET request to " + first_url +
                                         "/_api/version: "))
          << err.Text();
    } else {
      auto [code, is_status] = IsStatusError(err);
      EXPECT_TRUE(is_status) << err.Text();
      EXPECT_EQ(code, c.status);
      // GetCausePermanentError gives back a different error when a permanent one is wrapped
      // inside, so inequality means "do not retry". Of the cases that get here, 404 and 401 must
      // be permanent and 204 must not; 408 also lies in the range, but it failed over above.
      bool permanent = retry::GetCausePermanentError(err) != err;
      EXPECT_EQ(permanent, c.status >= 400 && c.status <= 499) << err.Text();
      // The text comes from the "error" field of the JSON body.
      if (c.status == 404) {
        EXPECT_EQ(err.Text(), "no such thing");
      }
      // With an empty body there is no message to take, so the status number makes up the text.
      if (c.status == 204) {
        EXPECT_EQ(err.Text(), "Status 204");
      }
      // A final answer makes its endpoint preferred, whatever the status.
      EXPECT_TRUE(client->IsPreferredHost(first_host, RealClock()).first);
    }
  }
}

TEST(RestClientTest, EveryEndpointTemporarilyFailing) {
  FakeMaster a(FakeMaster::Answer(503, "")), b(FakeMaster::Answer(503, ""));
  auto client = MakeClient({a.URL(), b.URL()});
  auto r = client->Health(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "All 1 servers responded with temporary failure with http status code: 503: service unavailable");
  EXPECT_TRUE(IsServiceUnavailable(r.error()));
  // One pass is made over the endpoints: each master is asked once and no second round follows.
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(b.Count(), 1u);
}

// An empty endpoint list is accepted at construction; the failure shows only when a call finds
// nothing to send.
TEST(RestClientTest, NoEndpointsIsServiceUnavailable) {
  auto client = MakeClient({});
  auto r = client->Health(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("No requests available")) << r.error().Text();
  EXPECT_TRUE(IsServiceUnavailable(r.error()));
}

TEST(RestClientTest, PreferredHostSticksForAnHour) {
  ManualClock clock;
  FakeMaster a(FakeMaster::Answer(200, "")), b(FakeMaster::Answer(200, "")), c(FakeMaster::Answer(200, ""));
  auto client = MakeClient({a.URL(), b.URL(), c.URL()});
  // The client takes its time from the context, so advancing this clock ages the preferred host.
  Context ctx = Context::Background(clock);
  ASSERT_TRUE(client->Health(ctx).has_value());
  // The first choice is random, so the test finds out which master was asked and follows that one.
  FakeMaster* first = a.Count() ? &a : b.Count() ? &b : &c;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Health(ctx).has_value());
  // One call before the loop and 20 in it make 21, all on the same master.
  EXPECT_EQ(first->Count(), 21u);
  EXPECT_EQ(a.Count() + b.Count() + c.Count(), 21u);

  // Using the host does not prolong its preference. The call at 59 minutes still goes to it,
  // making 22, yet at 59 + 2 = 61 minutes the preference is gone; had that call renewed it, it
  // would still be set.
  clock.Advance(minutes(59));
  ASSERT_TRUE(client->Health(ctx).has_value());
  EXPECT_EQ(first->Count(), 22u);
  // It became preferred an hour ago: the order is random again.
  clock.Advance(minutes(2));
  EXPECT_FALSE(client->IsPreferredHost(first->HostPort(), clock).second);
  ASSERT_TRUE(client->Health(ctx).has_value());
  // The second value tells whether a preferred host is set at all, so the host asked about does
  // not matter. The call just made has set a new one.
  EXPECT_TRUE(client->IsPreferredHost(std::string(), clock).second);
}

// Holds the request until the server stops.
testing::TestResponse HoldUntilGone(const testing::TestRequest&, const Event& stopping) {
  stopping.Wait();
  return {200, ""};
}

// One master never answers in time, one answers with a temporary status and one with a final
// answer. The held request must not block the call and the 503 must not win, so the caller gets
// the third master's list.
TEST(RestClientTest, GetEndpointsAsksAllMastersAtOnceAndTheFirstFinalAnswerWins) {
  FakeMaster slow(HoldUntilGone);
  FakeMaster busy(FakeMaster::Answer(503, ""));
  FakeMaster good(FakeMaster::Answer(200, R"({"endpoints":["http://m1:8629","http://m2:8629"]})"));
  auto client = MakeClient({slow.URL(), busy.URL(), good.URL()});
  // Several callers at once on one client.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto eps = client->GetEndpoints(Context::Background(), true);
      if (eps && *eps == Endpoint{"http://m1:8629", "http://m2:8629"}) ok.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Each of the four callers reaches the good master once; their calls are not merged into one.
  EXPECT_EQ(good.Count(), 4u);
  for (const auto& s : good.Requests()) EXPECT_EQ(s.target, "/_api/endpoints?internal=true");
  // The slow master was asked too (its request then cancelled), unless the
  // winner had already answered before its turn came.
  EXPECT_LE(slow.Count(), 4u);
}

// A 401 is a final answer, so it ends the race although the other master is still holding its
// request. Asked one after the other, the held master could come first and keep the call waiting
// until its attempt timed out.
TEST(RestClientTest, GetEndpointsInConcurrentModeReturnsAFinalErrorAnswer) {
  FakeMaster slow(HoldUntilGone);
  FakeMaster denied(FakeMaster::Answer(401, R"({"error":"who are you"})"));
  auto client = MakeClient({slow.URL(), denied.URL()});
  auto eps = client->GetEndpoints(Context::Background(), false);
  ASSERT_FALSE(eps.has_value());
  EXPECT_TRUE(IsUnauthorized(eps.error())) << eps.error().Text();
}

// The budget of a call is split evenly over its endpoints; an attempt that
// runs out ends the call.
TEST(RestClientTest, AttemptTimeOutIsTheBudgetDividedByTheEndpoints) {
  struct Case {
    std::optional<Duration> deadline;
    // With three endpoints a deadline of 9 s gives 9 / 3 = 3 s for an attempt. Without a deadline
    // 40 s are expected, which is a default budget of 120 s over three.
    Duration per_attempt;
  } cases[] = {{seconds(9), seconds(3)}, {std::nullopt, seconds(40)}};
  for (const auto& c : cases) {
    ManualClock clock;
    FakeMaster a(HoldUntilGone), b(HoldUntilGone), d(HoldUntilGone);
    auto client = MakeClient({a.URL(), b.URL(), d.URL()});
    Context base = Context::Background(clock);
    CancelContext cc = c.deadline ? WithTimeout(base, *c.deadline) : WithCancel(base);
    Event returned;
    Result<void> result;
    std::thread caller([&] {
      result = client->Health(cc.ctx);
      returned.Fire();
    });
    // Wait until the first attempt has reached a master.
    for (int i = 0; i < 2000 && a.Count() + b.Count() + d.Count() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(a.Count() + b.Count() + d.Count(), 1u);
    // Stops 1 ms short of the limit and then reaches it exactly: 2999 ms and 3000 ms in the case
    // with a 9 s deadline.
    clock.Advance(c.per_attempt - milliseconds(1));
    EXPECT_FALSE(returned.Fired());
    clock.Advance(milliseconds(1));
    // The caller thread writes the result, so it may be read only after the join.
    caller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded)) << result.error().Text();
    // An attempt's time-out is not a reason to try the next endpoint.
    EXPECT_EQ(a.Count() + b.Count() + d.Count(), 1u);
    cc.cancel();
  }
}

TEST(RestClientTest, CancellingTheCallAbortsALongPollAndTheClientStaysUsable) {
  Event arrived;
  FakeMaster m([&](const testing::TestRequest& r, const Event& stopping) {
    // Only the long poll is held; other paths are answered at once, so Version works before and
    // after the cancellation.
    if (r.Path() == "/_api/mq/direct/channel/c1/messages") {
      arrived.Fire();
      return HoldUntilGone(r, stopping);
    }
    return testing::TestResponse{200, kVersionBody};
  });
  auto client = MakeClient({m.URL()});
  ASSERT_TRUE(client->Version(Context::Background()).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only after the request has reached the master makes sure that a call in flight is
    // aborted, not one that was never sent.
    arrived.Wait();
    // The time is stored before cancel(), because the main thread reads it as soon as its call
    // returns, which is before the join.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto msgs = client->GetDirectMQMessages(ctx, "c1");
  auto latency = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  ASSERT_FALSE(msgs.has_value());
  EXPECT_TRUE(Is(msgs.error(), ErrCanceled)) << msgs.error().Text();
  std::printf("REST client cancellation latency: %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<microseconds>(latency).count()));
  // The bound is generous, to suit slow machines. It still proves the abort, since the master
  // would hold the request until the end of the test.
  EXPECT_LT(latency, seconds(5));
  auto v = client->Version(Context::Background());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
}

TEST(RestClientTest, HeadersByCredentials) {
  FakeMaster m(FakeMaster::Answer(200, ""));
  struct Case {
    const char* name;
    AuthenticationConfig auth;
    // Only the first entry is sent as the client ID. An empty first entry counts as no ID, and the
    // header is then left out.
    std::vector<std::string> client_id;
    std::string authorization;  // "jwt": a token signed with the secret
    std::string client_id_header;
  } cases[] = {
      {"jwt wins", {"s3cret", "tok", "user", "pw"}, {}, "jwt", ""},
      {"bearer", {"", "tok", "user", "pw"}, {"host-1", "ignored"}, "Bearer tok", "host-1"},
      {"basic", {"", "", "user", "pw"}, {}, "Basic dXNlcjpwdw==", ""},
      {"basic without password", {"", "", "user", ""}, {}, "Basic dXNlcjo=", ""},
      {"none", {}, {""}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient({m.URL()}, c.auth, nullptr, c.client_id);
    ASSERT_TRUE(client->Health(Context::Background()).has_value());
    Seen s = m.Last();
    EXPECT_EQ(s.Header("X-Allow-Forward-To-Leader"), "true");
    EXPECT_FALSE(s.HasHeader("Content-Type"));
    // A signed token is checked by verifying it against the secret, not by comparing text. Its
    // scheme is written "bearer" in lower case, unlike the "Bearer" sent with a configured token.
    if (c.authorization == "jwt") {
      EXPECT_TRUE(s.Header("Authorization").starts_with("bearer "));
      EXPECT_TRUE(jwt::VerifyVivodaRezeJwtHeader(s.Header("Authorization"), "s3cret").has_value());
    } else {
      EXPECT_EQ(s.Header("Authorization"), c.authorization);
      // A missing header reads as an empty string, so its presence is checked separately; an empty
      // Authorization header would otherwise pass.
      EXPECT_EQ(s.HasHeader("Authorization"), !c.authorization.empty());
    }
    EXPECT_EQ(s.Header("X-VivodaReze-Client-ID"), c.client_id_header);
    EXPECT_EQ(s.HasHeader("X-VivodaReze-Client-ID"), !c.client_id_header.empty());
  }
}

// Health has no answer record and so ignores the body, while the same empty body is a decoding
// error for Version.
TEST(RestClientTest, HealthAcceptsAnyBodyButRecordsMustDecode) {
  FakeMaster m(FakeMaster::Answer(200, ""));
  auto client = MakeClient({m.URL()});
  EXPECT_TRUE(client->Health(Context::Background()).has_value());
  auto v = client->Version(Context::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Text().starts_with("Failed decoding response data from GET request to " + m.URL() +
                                           "/_api/version: "))
      << v.error().Text();
}

TEST(RestClientTest, SynchronizeMasterEndpoints) {
  FakeMaster m(FakeMaster::Answer(200, ""));
  // The answers below must contain the master's own URL, which is known only once it runs, so it
  // starts with a placeholder answer and gets the real ones through SetHandler.
  std::string self = m.URL();
  auto client = MakeClient({self, "http://127.0.0.1:1"});
  // The same masters in another order: no change, the old order stays.
  m.SetHandler(FakeMaster::Answer(200, R"({"endpoints":["http://127.0.0.1:1",")" + self + R"("]})"));
  auto changed = client->SynchronizeMasterEndpoints(Context::Background());
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(client->Endpoint(), (Endpoint{self, "http://127.0.0.1:1"}));
  EXPECT_EQ(m.Last().target, "/_api/endpoints?internal=true");

  // A list with one master fewer is a real change: the call reports true and the client's
  // endpoints are replaced.
  m.SetHandler(FakeMaster::Answer(200, R"({"endpoints":[")" + self + R"("]})"));
  changed = client->SynchronizeMasterEndpoints(Context::Background());
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(client->Endpoint(), Endpoint{self});

  // An answer that decodes but holds an unusable URL is refused as a whole, and the endpoints from
  // the previous step stay in place.
  m.SetHandler(FakeMaster::Answer(200, R"({"endpoints":["http://bad host"]})"));
  changed = client->SynchronizeMasterEndpoints(Context::Background());
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Text().starts_with("Failed to parse master endpoints: ")) << changed.error().Text();
  EXPECT_EQ(client->Endpoint(), Endpoint{self});

  m.SetHandler(FakeMaster::Answer(500, ""));
  changed = client->SynchronizeMasterEndpoints(Context::Background());
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Text().starts_with("Failed to get master endpoints: ")) << changed.error().Text();

  // Fixed endpoints never change and ask nobody.
  size_t before = m.Count();
  auto fixed = MakeClient({self}, {}, nullptr, {}, /*fixed=*/true);
  changed = fixed->SynchronizeMasterEndpoints(Context::Background());
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(m.Count(), before);
}

TEST(RestClientTest, ConstructionErrors) {
  // One bad URL fails the construction even though the one before it is good.
  auto bad_url = NewVivodaRezeClient({"http://ok:1", "http://bad host"}, false, false, {}, nullptr);
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(bad_url.error().Text().starts_with("can not create URL's: ")) << bad_url.error().Text();

  TLSConfig bad_ca{.TLSAuth = tasks::TLSAuthentication{.CACertificate = "no certificate here"}};
  auto bad_tls = NewVivodaRezeClient({"https://ok:1"}, false, false, {}, &bad_ca);
  ASSERT_FALSE(bad_tls.has_value());
  EXPECT_TRUE(bad_tls.error().Text().starts_with("could not create tls.Config from TLSConfig: "))
      << bad_tls.error().Text();
}

TEST(RestClientTest, HTTPClientsAreSharedByInternalFlagAndTLSSettings) {
  auto pki = httpclient::testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value());
  tasks::TLSAuthentication auth{.CACertificate = pki->ca_cert_pem};
  // Two separate records with equal settings: getting the same client for both shows that the
  // contents count, not the record's address.
  TLSConfig a{.InsecureSkipVerify = false, .TLSAuth = auth};
  TLSConfig same{.InsecureSkipVerify = false, .TLSAuth = auth};
  TLSConfig skip{.InsecureSkipVerify = true, .TLSAuth = auth};
  auto get = [](const TLSConfig* t, bool internal) {
    auto c = GetHTTPClient(t, internal);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // The raw pointer serves only for comparing identities and is not dereferenced.
    return c->get();
  };
  EXPECT_EQ(get(&a, true), get(&same, true));
  EXPECT_NE(get(&a, true), get(&skip, true));
  // Equal TLS settings are not enough; internal and external peers get different clients.
  EXPECT_NE(get(&a, true), get(&a, false));
  EXPECT_EQ(get(nullptr, false), get(nullptr, false));
  EXPECT_NE(get(nullptr, false), get(&a, false));
  EXPECT_EQ(GetHash(nullptr), "notls");
  // The hash starts with the encoded InsecureSkipVerify flag, which is why the skip record differs
  // from the others.
  EXPECT_EQ(GetHash(&skip).substr(0, 8), "dHJ1ZQ==");  // "true"
}

TEST(RestClientTest, TLSVerificationAgainstAPrivateCA) {
  auto pki = httpclient::testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value());
  httpclient::testing::TestTLS tls{pki->server_cert_pem, pki->server_key_pem, ""};
  FakeMaster m(FakeMaster::Answer(200, kVersionBody), &tls);

  // Without a TLS record masters and workers reach each other unverified.
  EXPECT_TRUE(MakeClient({m.URL()})->Version(Context::Background()).has_value());

  TLSConfig with_ca{.TLSAuth = tasks::TLSAuthentication{.CACertificate = pki->ca_cert_pem}};
  auto v = MakeClient({m.URL()}, {}, &with_ca)->Version(Context::Background());
  EXPECT_TRUE(v.has_value()) << v.error().Text();

  // Verification on, and the system's roots do not know the private CA.
  TLSConfig system_roots{.TLSAuth = tasks::TLSAuthentication{}};
  EXPECT_FALSE(MakeClient({m.URL()}, {}, &system_roots)->Version(Context::Background()).has_value());
}

TEST(RestClientTest, ConnectionsAreMeteredAsInternalOrExternalPeers) {
  FakeMaster m(FakeMaster::Answer(200, kVersionBody));
  for (bool internal : {true, false}) {
    std::string group = internal ? "internal" : "external";
    // The counters are compared before and after, so that earlier connections in the same group do
    // not matter.
    auto before = metrics::GetConnectionStats(group, m.HostPort());
    // The factory is called directly because MakeClient makes internal clients only. The two
    // rounds do not share an HTTP client, so each opens a connection of its own.
    auto c = NewVivodaRezeClient({m.URL()}, false, internal, {}, nullptr);
    ASSERT_TRUE(c.has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*c)->Version(Context::Background()).has_value());
    auto after = metrics::GetConnectionStats(group, m.HostPort());
    // One pooled connection for the three calls, still open.
    EXPECT_EQ(after.connections - before.connections, 1) << group;
    // The body has 33 bytes, so three answers bring at least 99; the response headers come on top,
    // hence a lower bound and not an exact figure.
    EXPECT_GE(after.bytes_in - before.bytes_in, 3.0 * std::string(kVersionBody).size()) << group;
    EXPECT_GT(after.bytes_out, before.bytes_out) << group;
  }
}

}  // namespace
}  // namespace vivodareze::client
