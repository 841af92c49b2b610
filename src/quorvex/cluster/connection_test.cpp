/*
 * Runs the failover connection against in-memory servers and checks which server is tried, with
 * how much time, and which result reaches the caller. A test fills the fixture's handlers, then
 * calls Make, whose builder wraps one handler per endpoint in a fake server. A request travels
 * from the cluster connection into a fake's Do, which logs the endpoint and remaining time before
 * the handler sets the written flag and yields an answer or an error. The assertions then read
 * that shared log. Handlers have to be in place before Make, because the builder copies them into
 * the servers.
 */
#include "quorvex/cluster/connection.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/http/response.h"
#include "quorvex/testing/request.h"

namespace vivodareze::quorvex::cluster {
namespace {

// A request whose written flag the fake servers set.
class FakeRequest : public testing::RecordingRequest {
 public:
  bool Written() const override { return written; }
  // Tells the cluster connection whether a failed request may go to another server: false allows
  // the move, true forbids it.
  bool written = false;
};

ResponsePtr Answer(int status, std::string body) {
  httpclient::Response r;
  r.status = status;
  r.body = std::move(body);
  r.url = "http://fake/";
  return std::make_shared<http::JSONResponse>(std::move(r));
}

// Nested like a real dial failure, a URL error around a network error around a system error. The
// tests pair it with written = false, the case in which another server may be tried.
Error Refused() {
  return MakeError<URLError>("Get", "http://x", MakeError<NetOpError>("dial", "tcp", "x", MakeError<SystemError>(111)));
}

// Shared by all servers of one fixture, so its order is the order of attempts across endpoints.
// Both vectors grow under the same lock, which keeps calls[i] and budgets[i] describing the same
// attempt.
struct Log {
  std::mutex mu;
  std::vector<std::string> calls;  // endpoint per attempt
  std::vector<Duration> budgets;   // time each attempt was given
  void Add(const std::string& ep, Duration d) {
    std::lock_guard lock(mu);
    calls.push_back(ep);
    budgets.push_back(d);
  }
};

using Handler = std::function<Result<ResponsePtr>(FakeRequest&)>;

class FakeServer : public Connection {
 public:
  FakeServer(std::string ep, Handler h, Log* log) : ep_(std::move(ep)), h_(std::move(h)), log_(log) {}
  // Works only with a FakeRequest, since the cast below is unchecked; a test has to pass one to
  // the cluster connection's Do.
  Result<ResponsePtr> Do(const Context& ctx, Request& req) override {
    // The budget is measured on the context's own clock, so a ManualClock gives exact values. -1
    // marks an attempt that came without a deadline.
    Duration budget = ctx.Deadline() ? *ctx.Deadline() - ctx.clock().Now() : Duration(-1);
    log_->Add(ep_, budget);
    auto& fr = static_cast<FakeRequest&>(req);
    // Cleared for each attempt, because one request object passes through several servers and a
    // flag left by an earlier attempt would look like this server's own.
    fr.written = false;
    return h_(fr);
  }
  std::vector<std::string> Endpoints() const override { return {ep_}; }
  Result<std::shared_ptr<Request>> NewRequest(std::string_view, std::string_view) override {
    return std::shared_ptr<Request>(std::make_shared<FakeRequest>());
  }
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  // Refuses only the user name built from its own endpoint: "refused-by-b" fails on server "b" and
  // is accepted by "a". That lets a test make one server of a set fail. On success a copy is
  // returned that shares the handler and the log, so calls made through it show up in the same
  // log, while this server stays as it was.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override {
    if (auth && auth->Get("username") == "refused-by-" + ep_) return Failure(New("authentication refused"));
    auto c = std::make_shared<FakeServer>(ep_, h_, log_);
    c->auth_ = auth;
    return ConnectionPtr(c);
  }
  Result<void> Unmarshal(const RawObject&, const Target&) const override { return Ok(); }
  Result<void> UpdateEndpoints(std::vector<std::string>) override { return Ok(); }
  AuthenticationPtr auth_;

 private:
  std::string ep_;
  Handler h_;
  Log* log_;
};

// A cluster connection over fake servers "a", "b", ...; handlers[i] serves
// the i-th endpoint in sorted order.
struct ConnectionFixture {
  // The servers keep a pointer to this log and the builder captures the fixture, so the fixture
  // has to outlive the connection and must not be moved.
  Log log;
  std::map<std::string, Handler> handlers;
  // Counts builder runs, which shows whether an endpoint update rebuilt any servers.
  int builds = 0;
  Result<ConnectionPtr> Make(std::vector<std::string> endpoints, Duration default_timeout = Duration(0)) {
    return NewConnection({default_timeout},
                         [this](const std::string& ep) -> Result<ConnectionPtr> {
                           ++builds;
                           // An endpoint without a handler answers 200 with an empty object, so a
                           // test sets up only the servers that misbehave. The lookup runs at
                           // build time; changing the map later does not affect servers that
                           // already exist.
                           Handler h = handlers.count(ep) ? handlers[ep] : Handler([](FakeRequest&) {
                             return Result<ResponsePtr>(Answer(200, "{}"));
                           });
                           return ConnectionPtr(std::make_shared<FakeServer>(ep, h, &log));
                         },
                         std::move(endpoints));
  }
};

// Gives the same error on each call. The written argument decides whether the failure counts as
// one before or after the request went out.
Handler Fail(Error err, bool written) {
  return [err, written](FakeRequest& r) -> Result<ResponsePtr> {
    r.written = written;
    return Failure(err);
  };
}
// Marks the request as written, since a server that answers has received it. A move to the next
// server after such a reply therefore rests on the answer's content, not on the flag.
Handler Reply(int status, std::string body) {
  return [status, body](FakeRequest& r) -> Result<ResponsePtr> {
    r.written = true;
    return Answer(status, body);
  };
}

const char* kNoLeader = R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not a leader"})";

// What one attempt's outcome leads to, with and without following the
// leader: "returned" (the first server's answer or error), "next" (the
// second server answered), "error" (the no-leader error at once).
TEST(ClusterConnectionTest, OutcomeTable) {
  struct Case {
    const char* name;
    Handler first;
    const char* follow;      // what happens with followLeaderRedirect true
    const char* no_follow;   // and false
    const char* error_kind;  // for "returned" errors: "sorvel", "response", "plain", "" for a response
  } cases[] = {
      {"200", Reply(200, "{}"), "returned", "returned", ""},
      {"404 answer", Reply(404, R"({"error":true,"code":404,"errorNum":1203})"), "returned", "returned", ""},
      {"503 without 1496", Reply(503, R"({"error":true,"code":503,"errorNum":21})"), "returned", "returned", ""},
      {"503 that is no error record", Reply(503, "{}"), "returned", "returned", ""},
      {"503 not the leader", Reply(503, kNoLeader), "next", "error", "sorvel"},
      {"canceled", Fail(MakeError<URLError>("Get", "u", ErrCanceled), false), "returned", "returned", "plain"},
      {"written, database error", Fail(NewSorvelError(500, 4, "boom"), true), "returned", "returned", "sorvel"},
      {"written, reset", Fail(MakeError<URLError>("Post", "u", ErrEOF), true), "returned", "returned", "response"},
      {"not written, refused", Fail(Refused(), false), "next", "next", ""},
      {"not written, timed out", Fail(MakeError<URLError>("Get", "u", ErrDeadlineExceeded), false), "next", "next",
       ""},
  };
  // Each row runs twice with a fresh fixture, so neither the log nor the current server carries
  // over from one run to the next.
  for (const auto& c : cases) {
    for (bool follow : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (follow ? " following" : " not following"));
      ConnectionFixture f;
      f.handlers["a"] = c.first;
      f.handlers["b"] = Reply(200, R"({"from":"b"})");
      // The endpoints are passed as b, a, yet the first attempt is expected at "a": the connection
      // sorts them.
      auto conn = *f.Make({"b", "a"});
      FakeRequest req;
      Context ctx = WithOption(Context::Background(), kKeyFollowLeaderRedirect, follow);
      auto r = conn->Do(ctx, req);
      std::string want = follow ? c.follow : c.no_follow;
      // Server "b" answers 200 in every run, so a value together with the log a, b proves the
      // move. The row's error_kind is not looked at here, which is why the not-the-leader row can
      // name one for its other run.
      if (want == "next") {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(f.log.calls, (std::vector<std::string>{"a", "b"}));
        continue;
      }
      // For both "returned" and "error" the second server must not have been contacted.
      EXPECT_EQ(f.log.calls, std::vector<std::string>{"a"});
      if (std::string(c.error_kind).empty()) {
        ASSERT_TRUE(r.has_value());
        continue;
      }
      ASSERT_FALSE(r.has_value());
      std::string kind = c.error_kind;
      if (kind == "sorvel") {
        EXPECT_TRUE(IsSorvelError(r.error()));
      }
      if (kind == "response") {
        // A failure after writing arrives as a ResponseError, which lets a caller tell it from one
        // before writing. The wrapper leaves the text unchanged.
        EXPECT_NE(As<ResponseError>(r.error()), nullptr);
        EXPECT_EQ(r.error().Text(), "Post \"u\": EOF");
      }
      if (kind == "plain") {
        // A cancellation stops the request although nothing was written, unlike the refused and
        // timed-out rows, and it arrives without the ResponseError wrapper.
        EXPECT_EQ(As<ResponseError>(r.error()), nullptr);
        EXPECT_TRUE(IsCanceled(r.error()));
      }
    }
  }
}

TEST(ClusterConnectionTest, RunsOutOfServersWithTheLastError) {
  ConnectionFixture f;
  f.handlers["a"] = Fail(Refused(), false);
  f.handlers["b"] = Reply(503, kNoLeader);
  auto conn = *f.Make({"a", "b"});
  FakeRequest req;
  auto r = conn->Do(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  // The refusal by "a" leads on to "b", and the caller sees the not-leader error of "b" rather
  // than the earlier refusal.
  EXPECT_TRUE(IsNoLeader(r.error()));

  ConnectionFixture one;
  one.handlers["a"] = Fail(Refused(), false);
  auto single = *one.Make({"a"});
  ASSERT_FALSE(single->Do(Context::Background(), req).has_value());
  // With one server there is nowhere to move to, and the same server is not tried again.
  EXPECT_EQ(one.log.calls.size(), 1u);
}

// The total time is divided by the number of servers, but by no more than three. With the default
// of 540 s, two servers get 270 s each, and three or four get 180 s. A caller's 30 s over five
// servers gives 30 / 3 = 10 s, and over two gives 15 s.
TEST(ClusterConnectionTest, TimeBudgetPerAttempt) {
  struct Case {
    size_t servers;
    std::optional<Duration> deadline;
    Duration want;
  } cases[] = {
      {1, std::nullopt, seconds(540)}, {2, std::nullopt, seconds(270)}, {3, std::nullopt, seconds(180)},
      {4, std::nullopt, seconds(180)}, {5, seconds(30), seconds(10)},   {2, seconds(30), seconds(15)},
  };
  for (const auto& c : cases) {
    // Nobody advances this clock, so no time passes between attempts and each one shows its full
    // share.
    ManualClock clock;
    ConnectionFixture f;
    std::vector<std::string> eps;
    for (size_t i = 0; i < c.servers; ++i) {
      std::string ep(1, static_cast<char>('a' + i));
      eps.push_back(ep);
      f.handlers[ep] = Fail(Refused(), false);
    }
    auto conn = *f.Make(eps);
    Context ctx = Context::Background(clock);
    CancelFunc cancel;
    if (c.deadline) {
      auto timed = WithTimeout(ctx, *c.deadline);
      ctx = timed.ctx;
      cancel = timed.cancel;
    }
    Defer release([&] { cancel(); });
    FakeRequest req;
    ASSERT_FALSE(conn->Do(ctx, req).has_value());
    // The limit of three applies to the division only: with five servers all five are still tried.
    ASSERT_EQ(f.log.budgets.size(), c.servers);
    for (Duration d : f.log.budgets) EXPECT_EQ(d, c.want) << c.servers << " servers";
  }
}

// Five shares of 10 s would add up to 50 s, more than the caller's 30 s, so later attempts have to
// be cut to what is left.
TEST(ClusterConnectionTest, AttemptsNeverOutliveTheCallersDeadline) {
  ManualClock clock;
  ConnectionFixture f;
  for (std::string ep : {"a", "b", "c", "d", "e"}) {
    f.handlers[ep] = [&clock](FakeRequest& r) -> Result<ResponsePtr> {
      clock.Advance(seconds(10));  // each attempt uses its whole 10 s
      r.written = false;
      return Failure(Refused());
    };
  }
  auto conn = *f.Make({"a", "b", "c", "d", "e"});
  auto timed = WithTimeout(Context::Background(clock), seconds(30));
  FakeRequest req;
  ASSERT_FALSE(conn->Do(timed.ctx, req).has_value());
  ASSERT_EQ(f.log.budgets.size(), 5u);
  // Two attempts have used 20 s by now, so the third still gets its full 10 s. After it the 30 s
  // are gone; the fourth and fifth servers are still called, but with no time left.
  EXPECT_EQ(f.log.budgets[2], seconds(10));
  EXPECT_LE(f.log.budgets[3], Duration(0));
  EXPECT_LE(f.log.budgets[4], Duration(0));
  timed.cancel();
}

TEST(ClusterConnectionTest, FailoverMovesTheCurrentServerForLaterRequests) {
  ConnectionFixture f;
  int a_calls = 0;
  f.handlers["a"] = [&a_calls](FakeRequest& r) -> Result<ResponsePtr> {
    // Only the first call to "a" fails. From then on it would answer, so a later request that went
    // back to "a" would succeed and be noticed only in the log.
    if (++a_calls == 1) {
      r.written = false;
      return Failure(Refused());
    }
    return Answer(200, "{}");
  };
  auto conn = *f.Make({"c", "a", "b"});
  FakeRequest req;
  ASSERT_TRUE(conn->Do(Context::Background(), req).has_value());
  ASSERT_TRUE(conn->Do(Context::Background(), req).has_value());
  // The first request goes to "a" and moves to "b"; the second starts at "b" directly.
  EXPECT_EQ(f.log.calls, (std::vector<std::string>{"a", "b", "b"}));
}

TEST(ClusterConnectionTest, PinnedEndpoint) {
  ConnectionFixture f;
  f.handlers["b"] = Fail(Refused(), false);
  auto conn = *f.Make({"a", "b", "c"});
  FakeRequest req;
  // A pinned server gets one attempt with the whole budget.
  ManualClock clock;
  // The pinned server fails before writing, which would normally lead to another server; the pin
  // rules that out. Its budget is the full 540 s, not the 180 s that three servers would share.
  auto pinned = conn->Do(WithEndpoint(Context::Background(clock), "b"), req);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(f.log.calls, std::vector<std::string>{"b"});
  EXPECT_EQ(f.log.budgets[0], seconds(540));
  // An endpoint no server reports is ignored.
  ASSERT_TRUE(conn->Do(WithEndpoint(Context::Background(), "z"), req).has_value());
  // The request starts at "a", so the failed pinned attempt on "b" did not move the current server
  // either.
  EXPECT_EQ(f.log.calls.back(), "a");
}

TEST(ClusterConnectionTest, EndpointUpdates) {
  ConnectionFixture f;
  EXPECT_EQ(NewConnection({}, nullptr, {"a"}).error().Text(), "Must provide a connection builder");
  EXPECT_EQ(f.Make({}).error().Text(), "Must provide at least 1 endpoint");
  auto conn = *f.Make({"b", "a"});
  EXPECT_EQ(conn->Endpoints(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.builds, 2);
  // The endpoints are compared regardless of their order, so b, a matches the stored a, b and the
  // existing servers stay.
  ASSERT_TRUE(conn->UpdateEndpoints({"b", "a"}).has_value());
  EXPECT_EQ(f.builds, 2);  // the same set: nothing rebuilt
  auto empty = conn->UpdateEndpoints({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "Must provide at least 1 endpoint");
  ASSERT_TRUE(conn->UpdateEndpoints({"c"}).has_value());
  EXPECT_EQ(conn->Endpoints(), std::vector<std::string>{"c"});
  EXPECT_EQ(conn->Protocols(), ProtocolSet{ProtocolHTTP});
}

TEST(ClusterConnectionTest, Authentication) {
  ConnectionFixture f;
  auto conn = *f.Make({"a", "b"});
  // The second server refuses: nothing changes.
  auto refused = conn->SetAuthentication(BasicAuthentication("refused-by-b", "pw"));
  ASSERT_FALSE(refused.has_value());

  // Yields a separate connection with its own endpoint list, so the update to "c" below must not
  // reach the one it was made from.
  auto authed = conn->SetAuthentication(BasicAuthentication("root", "pw"));
  ASSERT_TRUE(authed.has_value());
  // Servers made by a later update are authenticated too.
  ASSERT_TRUE((*authed)->UpdateEndpoints({"c"}).has_value());
  FakeRequest req;
  ASSERT_TRUE((*authed)->Do(Context::Background(), req).has_value());
  EXPECT_EQ(f.log.calls.back(), "c");
  // The original kept its own endpoints.
  EXPECT_EQ(conn->Endpoints(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vivodareze::quorvex::cluster
