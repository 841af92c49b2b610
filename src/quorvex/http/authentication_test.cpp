/*
 * Checks the authentication wrappers and the repeat connection against a local HTTP server that
 * records the Authorization header of ordinary requests and answers token requests with a fixed
 * token or a refusal. A test that sends requests builds its own server, points a connection at it,
 * sends one or more requests and compares the recorded headers in arrival order. Token requests
 * are counted but kept out of that record, so the two can be checked apart.
 */
#include "quorvex/http/authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base64/base64.h"
#include "platform/httpclient/testing/test_server.h"
#include "platform/runtime/testing/eventually.h"
#include "quorvex/errors.h"
#include "quorvex/http/connection.h"

namespace vivodareze::quorvex::http {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using httpclient::testing::TestServer;

TestResponse JSON(int status, std::string body) { return {status, std::move(body), {{"Content-Type", "application/json"}}}; }

// The handler captures this, so an instance has to stay where it was built; the atomics and the
// mutex already rule out copies and moves. The server member is declared last and so destroyed
// first, before the mutex and the list its handler uses.
struct Server {
  std::atomic<int> token_requests{0};
  std::atomic<bool> refuse_token{false};
  // Fired from the start, so token requests pass straight through. A test that wants them held
  // assigns an unfired event before it sends anything.
  Event token_gate = [] {
    Event e;
    e.Fire();
    return e;
  }();
  std::mutex mu;
  std::vector<std::string> authorizations;
  std::unique_ptr<TestServer> server;

  Server() {
    auto s = TestServer::Start([this](const TestRequest& r) {
      if (r.Path() == "/_open/auth") {
        // Counted before the wait, so a test can see the request arrive while the gate still holds
        // it. Both answers return before the record below is touched.
        token_requests.fetch_add(1);
        token_gate.Wait();
        if (refuse_token.load()) return JSON(401, R"({"error":true,"code":401,"errorNum":401,"errorMessage":"Wrong credentials"})");
        return JSON(200, R"({"jwt":"tok-1"})");
      }
      std::lock_guard lock(mu);
      authorizations.push_back(r.Header("Authorization"));
      return JSON(200, "{}");
    });
    server = std::move(*s);
  }
  // Hands out a copy taken under the lock, so a test can compare it while the handler goes on
  // appending.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return authorizations;
  }
};

Result<ResponsePtr> Get(ConnectionPtr conn) {
  auto req = conn->NewRequest("GET", "_api/version");
  if (!req) return Failure(req.error());
  return conn->Do(Context::Background(), **req);
}

TEST(AuthenticationTest, HeaderValues) {
  Server s;
  auto plain = *NewConnection({.Endpoints = {s.server->URL()}});
  struct Case {
    AuthenticationPtr auth;
    std::string want;
  } cases[] = {
      {BasicAuthentication("root", ""), "Basic " + base64::Encode("root:")},
      {BasicAuthentication("root", "pw:x"), "Basic " + base64::Encode("root:pw:x")},
      {RawAuthentication("bearer abc"), "bearer abc"},
      {JWTAuthentication("root", "pw"), "bearer tok-1"},
  };
  // Requests run one after another, so the last recorded header belongs to the current case. In
  // the JWT case the token request leaves no record, and back() is still the header of the version
  // request.
  for (const auto& c : cases) {
    auto conn = plain->SetAuthentication(c.auth);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(Get(*conn).has_value());
    EXPECT_EQ(s.Seen().back(), c.want);
  }
  // One endpoint's connection stays unauthenticated; the wrapper is new.
  auto endpoint = *HTTPConnection::New(s.server->URL(), {});
  ASSERT_TRUE(endpoint->SetAuthentication(BasicAuthentication("root", "pw")).has_value());
  ASSERT_TRUE(Get(endpoint).has_value());
  EXPECT_EQ(s.Seen().back(), "");
}

TEST(AuthenticationTest, TwoFirstRequestsMakeOneTokenRequest) {
  Server s;
  s.token_gate = Event();  // the token request waits until released
  auto conn = *(*NewConnection({.Endpoints = {s.server->URL()}}))->SetAuthentication(JWTAuthentication("root", "pw"));
  std::atomic<int> started{0};
  auto request = [&] {
    started.fetch_add(1);
    EXPECT_TRUE(Get(conn).has_value());
  };
  std::thread a(request);
  std::thread b(request);
  // Both requests are under way and one token request waits at the server:
  // the other request waits behind it instead of asking for a token itself.
  EXPECT_TRUE(runtime::testing::Eventually([&] { return started.load() == 2 && s.token_requests.load() == 1; }));
  // Reached even when the check above fails, because that is an EXPECT: leaving the test early
  // with two joinable threads would terminate the process.
  s.token_gate.Fire();
  a.join();
  b.join();
  EXPECT_EQ(s.token_requests.load(), 1);
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{"bearer tok-1", "bearer tok-1"}));
}

TEST(AuthenticationTest, AFailedTokenRequestFailsTheRequestAndIsTriedAgain) {
  Server s;
  s.refuse_token = true;
  auto conn = *(*NewConnection({.Endpoints = {s.server->URL()}}))->SetAuthentication(JWTAuthentication("root", "s3cret"));
  auto first = Get(conn);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(IsSorvelErrorWithCode(first.error(), 401));
  EXPECT_EQ(first.error().Text().find("s3cret"), std::string::npos);
  // The refused token stopped the request before it was sent; the server saw just the token
  // request, which it does not record.
  EXPECT_TRUE(s.Seen().empty());

  s.refuse_token = false;
  ASSERT_TRUE(Get(conn).has_value());
  // One refused and one granted token request: a failed preparation does not count as done, so the
  // next request starts it again.
  EXPECT_EQ(s.token_requests.load(), 2);
}

TEST(AuthenticationTest, SameAuthentication) {
  auto basic = BasicAuthentication("u", "p");
  struct Case {
    AuthenticationPtr a, b;
    bool same;
  } cases[] = {
      {nullptr, nullptr, true},
      {basic, nullptr, false},
      {basic, BasicAuthentication("u", "p"), true},
      {basic, BasicAuthentication("u", "q"), false},
      {basic, JWTAuthentication("u", "p"), false},
      {RawAuthentication("v"), RawAuthentication("v"), true},
      {RawAuthentication("v"), RawAuthentication("w"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAuthenticationTheSame(c.a.get(), c.b.get()), c.same);
  EXPECT_EQ(basic->Get("other"), "");
  EXPECT_EQ(RawAuthentication("v")->Get("username"), "");
  EXPECT_EQ(NewAuthenticatedConnection(nullptr, NewRawAuthentication("x")).error().Text(), "conn is nil");
}

// Asks for times_ repeats and changes the credentials before each. With times 1, the first call
// raises asked to 1, sets "bearer round-1" and answers true; the second raises it to 2 and answers
// false, so asked ends one above times.
class CountingRepeater : public RequestRepeater {
 public:
  explicit CountingRepeater(int times) : times_(times) {}
  bool Repeat(Connection& conn, const ResponsePtr&, const Error&) override {
    ++asked;
    if (asked > times_) return false;
    // Fresh credentials before the next send.
    (void)conn.SetAuthentication(RawAuthentication("bearer round-" + std::to_string(asked)));
    return true;
  }
  int asked = 0;

 private:
  int times_;
};

TEST(RepeatConnectionTest, RepeatsWithClonesAndTheNewestAuthentication) {
  Server s;
  auto repeater = std::make_shared<CountingRepeater>(1);
  auto conn = NewRepeatConnection(*NewConnection({.Endpoints = {s.server->URL()}}), repeater);
  auto req = *conn->NewRequest("GET", "_api/version");
  auto resp = conn->Do(Context::Background(), *req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(repeater->asked, 2);
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{"", "bearer round-1"}));
  EXPECT_FALSE(req->Written());  // the caller's own request was never sent

  // The same authentication again changes nothing.
  auto same = conn->SetAuthentication(RawAuthentication("bearer round-1"));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), ErrAuthenticationNotChanged);
  // A connection without authentication treats null as the one in use. Nothing is sent here, so
  // the repeater's used-up count does not matter.
  auto fresh = NewRepeatConnection(*NewConnection({.Endpoints = {s.server->URL()}}), repeater);
  EXPECT_EQ(fresh->SetAuthentication(nullptr).error(), ErrAuthenticationNotChanged);
}

}  // namespace
}  // namespace vivodareze::quorvex::http
