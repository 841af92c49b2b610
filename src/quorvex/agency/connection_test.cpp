/*
 * Runs the agency connection against local HTTP servers whose agents give canned answers. Agent
 * counts the requests that reach it, AgencyOf joins several agents into one connection, and Read
 * sends the same POST through it, so a test picks the answers and then checks the result and the
 * counts. Retries are timed on a manual clock that a second thread moves forward while the call
 * blocks. The last test uses a bare TestServer instead, because it has to look at a request
 * header.
 */
#include "quorvex/agency/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/httpclient/testing/test_server.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::agency {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using httpclient::testing::TestServer;

TestResponse JSON(int status, std::string body) { return {status, std::move(body), {{"Content-Type", "application/json"}}}; }

// An agent that answers with a fixed response and counts its requests.
struct Agent {
  // Declared before the server so that it is destroyed after it: the handler writes this counter
  // through the captured pointer. The atomic also keeps an Agent from being copied or moved, which
  // would leave that pointer dangling.
  std::atomic<int> requests{0};
  std::unique_ptr<TestServer> server;
  explicit Agent(std::function<TestResponse()> answer) {
    server = std::move(*TestServer::Start([this, answer](const TestRequest&) {
      requests.fetch_add(1);
      return answer();
    }));
  }
};

// Takes pointers because an Agent cannot be copied. The agents must outlive the requests made
// through the returned connection.
ConnectionPtr AgencyOf(const std::vector<Agent*>& agents) {
  http::ConnectionConfig config;
  for (Agent* a : agents) config.Endpoints.push_back(a->server->URL());
  auto c = NewAgencyConnection(std::move(config));
  EXPECT_TRUE(c.has_value());
  return *c;
}

Result<ResponsePtr> Read(const ConnectionPtr& conn, const Context& ctx) {
  auto req = conn->NewRequest("POST", "_api/agency/read");
  if (!req) return Failure(req.error());
  (void)(*req)->SetBody(Body::FromJSON(R"([["/"]])"));
  return conn->Do(ctx, **req);
}

TEST(AgencyConnectionTest, RedirectingAgentsLoseToTheLeader) {
  // Two of the three agents redirect. Were a 307 taken as the final answer, the leader's 200 would
  // lose whenever a redirect came back first.
  Agent a([] { return TestResponse{307, "", {{"Location", "http://127.0.0.1:1/"}}}; });
  Agent b([] { return TestResponse{307, "", {{"Location", "http://127.0.0.1:1/"}}}; });
  Agent leader([] { return JSON(200, R"([{"ok":true}])"); });
  auto resp = Read(AgencyOf({&a, &b, &leader}), Context::Background());
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ((*resp)->StatusCode(), 200);
}

TEST(AgencyConnectionTest, AClientErrorEndsTheAttemptAndCancelsTheOthers) {
  // Declared before the agents because the handler of the hanging one waits on it by reference.
  Event release;
  Agent refusing([] { return JSON(412, R"({"error":true,"code":412})"); });
  Agent hanging([&] {
    release.Wait();
    return JSON(200, "[{}]");
  });
  auto resp = Read(AgencyOf({&hanging, &refusing}), Context::Background());
  // Returning at all, while the hanging agent still holds its request,
  // shows that its request was abandoned.
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsPreconditionFailed(resp.error()));
  // The 412 body carries no error number and no message, so the text is built from the code, with
  // 0 for the number.
  EXPECT_EQ(resp.error().Text(), "SorvelError: Code 412, ErrorNum 0");
  // Lets the blocked handler return before its server is destroyed at the end of the test.
  release.Fire();
}

TEST(AgencyConnectionTest, TemporaryFailuresAreRetriedUntilTheDeadline) {
  Agent a([] { return JSON(503, "{}"); });
  // 408 is the one client error that counts as temporary, so this agent must not end the attempt
  // as a 412 would.
  Agent b([] { return JSON(408, "{}"); });
  Agent c([] { return JSON(503, "{}"); });
  // Without a deadline of its own the call gives up 30 s after it began.
  // Time moves only by the pauses between attempts: a timer due within 2 s
  // is a pause (an attempt's own time-out is 10 s away).
  ManualClock clock;
  std::atomic<bool> done{false};
  // Read blocks the test's own thread until the deadline, so the clock has to be moved from
  // another one.
  std::thread advancer([&] {
    while (!done.load()) {
      auto due = clock.NextTimerDue();
      if (due && *due - clock.Now() <= seconds(2)) {
        // Jumps exactly to the timer: one due in 0.5 s moves the clock by 0.5 s. With only a
        // time-out 10 s away the loop sleeps in real time instead, which lets the running requests
        // finish rather than expire.
        clock.Advance(*due - clock.Now());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  auto resp = Read(AgencyOf({&a, &b, &c}), Context::Background(clock));
  done = true;
  advancer.join();
  ASSERT_FALSE(resp.has_value());
  int attempts = a.requests.load();
  // The clock moves in jumps of at most 2 s, so getting through 30 s takes at least 15 of them.
  EXPECT_GE(attempts, 15);
  // Equal counts show that an attempt asks the agents together and that none is dropped after a
  // failure.
  EXPECT_EQ(b.requests.load(), attempts);
  EXPECT_EQ(resp.error().Text(), fmt::format("All {} attemps resulted in temporary failure", attempts));
}

TEST(AgencyConnectionTest, ASingleAgentsFailureIsFinal) {
  Agent only([] { return JSON(503, "{}"); });
  auto resp = Read(AgencyOf({&only}), Context::Background());
  ASSERT_FALSE(resp.has_value());
  // With one agent the 503 itself comes back after a single request, not the message about all
  // attempts having failed.
  EXPECT_TRUE(IsSorvelErrorWithCode(resp.error(), 503));
  EXPECT_EQ(only.requests.load(), 1);
}

TEST(AgencyConnectionTest, RawResponsesAskTheAgentsOneAfterAnother) {
  // Both agents would succeed with different bodies, so the raw text tells which of them answered.
  Agent first([] { return JSON(200, R"([{"agent":1}])"); });
  Agent second([] { return JSON(200, R"([{"agent":2}])"); });
  std::string raw;
  auto resp = Read(AgencyOf({&first, &second}), WithRawResponse(Context::Background(), &raw));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(raw, R"([{"agent":1}])");
  EXPECT_EQ(second.requests.load(), 0);  // asked under the ended attempt: never sent
}

TEST(AgencyConnectionTest, EndpointsAuthenticationAndErrors) {
  std::atomic<int> authorized{0};
  auto server = std::move(*TestServer::Start([&](const TestRequest& r) {
    if (!r.Header("Authorization").empty()) authorized.fetch_add(1);
    return JSON(200, "[{}]");
  }));
  http::ConnectionConfig config;
  config.Endpoints = {server->URL()};
  auto conn = *NewAgencyConnection(config);
  auto authed = conn->SetAuthentication(BasicAuthentication("root", "pw"));
  ASSERT_TRUE(authed.has_value());
  EXPECT_EQ(*authed, conn);  // changed in place
  // The same URL twice still counts as two endpoints. The read that follows shows that the
  // authentication set earlier survives the change of endpoints.
  ASSERT_TRUE(conn->UpdateEndpoints({server->URL(), server->URL()}).has_value());
  ASSERT_TRUE(Read(conn, Context::Background()).has_value());
  // At least one, not exactly two: both endpoints lead to this server, and the first success may
  // end the other request before it is counted.
  EXPECT_GE(authorized.load(), 1);
  EXPECT_EQ(conn->Endpoints().size(), 2u);

  auto none = *NewAgencyConnection({});
  auto r = Read(none, Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no connections");
  // The bracket of the IPv6 address is never closed, so the endpoint is refused when the
  // connection is made, not at the first request.
  EXPECT_FALSE(NewAgencyConnection({.Endpoints = {"http://[::1"}}).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex::agency
