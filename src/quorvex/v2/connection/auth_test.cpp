/*
 * Runs the header credentials and the renewing wrapper against a fake HTTP peer. Each test scripts
 * the peer's answers through AuthFixture, and the renewal tests wrap the fixture's connection with
 * a getter lambda. The outcome is then read from the replies, from a renewal counter or from the
 * requests the peer recorded.
 */
#include "quorvex/v2/connection/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/httpclient/testing/fake_peer.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::connection {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using httpclient::testing::Recorded;

// A running peer and a plain connection to it. The peer starts first because its URL goes into the
// endpoint list. Members are destroyed in reverse order, so the fixture lets go of the connection
// before the peer.
struct AuthFixture {
  std::unique_ptr<FakePeer> peer;
  std::shared_ptr<Connection> inner;
  explicit AuthFixture(std::shared_ptr<Authentication> auth = nullptr) {
    peer = std::move(*FakePeer::Start());
    auto endpoints = *NewMaglevHashEndpoints({peer->URL()}, RequestDBNameValueExtractor);
    inner = *NewHttpConnection({.Authentication = std::move(auth), .Endpoint = endpoints});
  }
};

// Covers an empty password, a value with percent signs and a formatted value. The second case has
// no format arguments, so it selects the plain overload and even "%%" stays doubled. The third
// goes through fmt and has its "{}" filled in.
TEST(AuthTest, HeaderValuesGoOutLiterally) {
  struct Case {
    std::shared_ptr<Authentication> auth;
    const char* name;
    const char* want;
  } cases[] = {
      {NewBasicAuth("root", ""), "Authorization", "Basic cm9vdDo="},
      {NewHeaderAuth("Authorization", "bearer s3cr%s%d%%t"), "Authorization", "bearer s3cr%s%d%%t"},
      {NewHeaderAuth("X-Token", "bearer {}", "abc"), "X-Token", "bearer abc"},
  };
  // A new fixture for each case means the last recorded request belongs to that case.
  for (const auto& c : cases) {
    AuthFixture f(c.auth);
    f.peer->On("GET", "/_api/version", Answer::JSON(200, "{}"));
    ASSERT_TRUE(CallGet(Context::Background(), *f.inner, "_api/version", Target{}));
    EXPECT_EQ(f.peer->Requests().back().Header(c.name), c.want);
  }
}

// A peer that accepts only the token "good".
Answer CheckToken(const Recorded& r) {
  if (r.Header("Authorization") == "bearer good") return Answer::JSON(200, R"({"ok":true})");
  return Answer::Error(401, 11, "not authorized");
}

TEST(AuthTest, RenewsOnceAfter401) {
  AuthFixture f(NewHeaderAuth("Authorization", "bearer stale"));
  f.peer->Handle("GET", "/_api/x", CheckToken);
  std::atomic<int> renewals{0};
  auto conn = WrapAuthentication([&](const Context&, Connection& inner) -> Result<std::shared_ptr<Authentication>> {
    ++renewals;
    EXPECT_EQ(inner.GetAuthentication(), nullptr);  // the getter may call the server unauthenticated
    return NewHeaderAuth("Authorization", "bearer good");
  })(f.inner);
  // The wrapper refuses even null, though its own renewal passes null to the inner connection.
  EXPECT_FALSE(conn->SetAuthentication(nullptr).has_value());
  // The stale token gets 401, the getter supplies the good one, and the resend gets 200. The new
  // credentials stay in the inner connection, so the later call succeeds at its first try.
  auto r = CallGet(Context::Background(), *conn, "_api/x", Target{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Code(), 200);
  EXPECT_EQ(renewals.load(), 1);
  // 200 needs no renewal.
  ASSERT_TRUE(CallGet(Context::Background(), *conn, "_api/x", Target{}));
  EXPECT_EQ(renewals.load(), 1);
}

// The first call uses up both scripted answers: one before the renewal and one after it. It then
// ends with the second 401 and does not renew again.
TEST(AuthTest, TwoRefusalsReturnTheSecondAndAllowedCodesAreNotRenewed) {
  AuthFixture f(NewHeaderAuth("Authorization", "bearer stale"));
  f.peer->On("GET", "/_api/x", {Answer::Error(401, 11, "first"), Answer::Error(401, 11, "second")});
  int renewals = 0;
  auto conn = WrapAuthentication([&](const Context&, Connection&) -> Result<std::shared_ptr<Authentication>> {
    ++renewals;
    return NewHeaderAuth("Authorization", "bearer other");
  })(f.inner);
  sorveldb::shared::Response reply;
  // CallGet passes an empty allowed list, so the 401 arrives as a reply and not as an error. Both
  // sends decode into the same target, which is why the second message is the one left in it.
  auto r = CallGet(Context::Background(), *conn, "_api/x", Into(reply));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Code(), 401);
  EXPECT_EQ(reply.GetErrorMessage(), "second");
  EXPECT_EQ(renewals, 1);

  // With only 200 allowed, the inner Do reports the 401 as an error. The wrapper passes errors
  // through, so the counter stays at 1.
  auto req = *conn->NewRequest("GET", {"_api", "x"});
  auto refused = conn->Do(Context::Background(), *req, Target{}, {200});
  EXPECT_TRUE(sorveldb::shared::IsSorvelErrorWithCode(refused.error(), 401));
  EXPECT_EQ(renewals, 1);
}

TEST(AuthTest, AFailingGetterLeavesCallsUnauthenticatedUntilARenewalWorks) {
  AuthFixture f(NewHeaderAuth("Authorization", "bearer stale"));
  f.peer->Handle("GET", "/_api/x", CheckToken);
  // Captured by reference, so changing it later alters what the getter does without wrapping the
  // connection again.
  bool fail = true;
  auto conn = WrapAuthentication([&](const Context&, Connection&) -> Result<std::shared_ptr<Authentication>> {
    if (fail) return Failure(New("token service down"));
    return NewHeaderAuth("Authorization", "bearer good");
  })(f.inner);
  auto r = CallGet(Context::Background(), *conn, "_api/x", Target{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "token service down");
  // The stale credentials were cleared before the getter ran, and its failure left nothing to
  // replace them.
  EXPECT_EQ(f.inner->GetAuthentication(), nullptr);
  fail = false;
  r = CallGet(Context::Background(), *conn, "_api/x", Target{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Code(), 200);
  // Request 0 carried the stale token. Request 1 is the first try of the second call, and its
  // resend with the good token follows.
  auto seen = f.peer->Requests();
  EXPECT_FALSE(seen[1].Header("Authorization"));  // sent without credentials, refused, renewed
}

// Eight threads make ten calls each, 80 in all, while the credentials are being replaced. One
// thread's renewal can clear them between another thread's renewal and its resend, so that resend
// may be refused too. The test therefore asks for at least 70 successes and not 80.
TEST(AuthTest, ConcurrentCallsAcrossARenewalAllFinish) {
  AuthFixture f(NewHeaderAuth("Authorization", "bearer stale"));
  f.peer->Handle("GET", "/_api/x", CheckToken);
  std::atomic<int> renewals{0};
  auto conn = WrapAuthentication([&](const Context&, Connection&) -> Result<std::shared_ptr<Authentication>> {
    ++renewals;
    return NewHeaderAuth("Authorization", "bearer good");
  })(f.inner);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = CallGet(Context::Background(), *conn, "_api/x", Target{});
        if (r && r->Code() == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // A call that raced a renewal may see 401 twice; every call ends, and
  // most succeed.
  EXPECT_GE(ok.load(), 70);
  // No exact count is possible, since threads refused at about the same time each run the getter
  // in turn.
  EXPECT_GE(renewals.load(), 1);
}

// Takes the renewal path of Stream, where the reply body is read by the caller. The text collected
// must be the accepted reply alone, with nothing from the refused one.
TEST(AuthTest, StreamClosesTheRefusedBodyAndRenews) {
  AuthFixture f(NewHeaderAuth("Authorization", "bearer stale"));
  f.peer->Handle("GET", "/_api/x", CheckToken);
  auto conn = WrapAuthentication([&](const Context&, Connection&) -> Result<std::shared_ptr<Authentication>> {
    return NewHeaderAuth("Authorization", "bearer good");
  })(f.inner);
  auto req = *conn->NewRequest("GET", {"_api", "x"});
  auto reply = conn->Stream(Context::Background(), *req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Code(), 200);
  // The loop below stops at the first failed read, whether that is the end or an error; the
  // comparison after it would show a body cut short.
  std::string body;
  while (auto piece = reply->body->ReadChunk()) body += *piece;
  EXPECT_EQ(body, R"({"ok":true})");
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection
