// DoAsync: the answer of Do, handed over later, with no thread waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/httpclient/testing/test_server.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"

namespace vivodareze::httpclient {
// Named, so that its names stay apart from other tests of a batched build.
namespace async_test {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// What DoAsync handed over, and on which thread.
struct Answer {
  std::promise<Result<Response>> promise;
  // Initialized from promise, so it must stay declared after it.
  std::future<Result<Response>> future = promise.get_future();
  std::thread::id thread;

  // The callback holds a pointer to this object, which must therefore outlive the call. It may run
  // once: a second set_value would throw.
  DoneFunc Taker() {
    return [this](Result<Response> r) {
      // Stored before the promise is fulfilled, so a test that has seen the answer can read it
      // without a race.
      thread = std::this_thread::get_id();
      promise.set_value(std::move(r));
    };
  }
  bool Ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Generous: a test that fails must not hang.
  Result<Response> Get() {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Failure(vivodareze::New("no answer within 60 s"));
    }
    // Empties the future, so Get can take an answer only once.
    return future.get();
  }
};

// A server whose "/poll" is held until released (or the server stops) and
// whose "/moved" redirects to "/poll".
class Holder {
 public:
  // The handler uses the server member, which is assigned only after Start returns; the tests send
  // their requests once the constructor is done.
  Holder() {
    auto s = TestServer::Start([this](const TestRequest& r) {
      if (r.Path() == "/moved") return TestResponse{307, "", {{"Location", "/poll"}}};
      if (r.Path() == "/poll") {
        arrived.Fire();
        // Waits for either event, so that a request still held does not keep the server from
        // stopping.
        EventCase rel(release), stop(server->Stopping());
        WaitAny({&rel, &stop});
        // Echoes the Authorization header, which shows whether it survived the redirect.
        return TestResponse{202, "late " + r.Header("Authorization"), {{"X-Answer", "held"}}};
      }
      return TestResponse{404, "none"};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
  }
  // Lets a held handler go before stopping the server. The server is also the last member and so
  // is destroyed first, while the events its handler uses still exist.
  ~Holder() {
    release.Fire();
    server->Stop();
  }
  Event arrived;
  Event release;
  std::unique_ptr<TestServer> server;
};

std::shared_ptr<Transport> MakeTransport() {
  auto t = Transport::New({});
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return *t;
}

// The fixed header is what makes "/poll" answer "late Bearer t".
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer t"}};
  return r;
}

TEST(DoAsyncTest, AHeldRequestIsAnsweredLaterOnTheLoopThreadAsDoWouldAnswerIt) {
  Holder h;
  auto transport = MakeTransport();
  Answer answer;
  // Through a redirect: the hop is followed by the loop as well.
  transport->DoAsync(Context::Background(), Get(h.server->URL() + "/moved"), answer.Taker());
  // Once this returns, the redirect has been followed and "/poll" is being held, so the check
  // below looks at a call that is truly pending.
  h.arrived.Wait();
  EXPECT_FALSE(answer.Ready()) << "nothing is answered before the server answers";
  h.release.Fire();
  auto got = answer.Get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 202);
  EXPECT_EQ(got->body, "late Bearer t");
  EXPECT_EQ(got->Get("X-Answer"), "held");
  EXPECT_EQ(got->url, h.server->URL() + "/poll");
  // The callback ran on a thread other than the one that called DoAsync.
  EXPECT_NE(answer.thread, std::this_thread::get_id());

  // Any status is an answer, the same as Do's.
  auto blocking = transport->Do(Context::Background(), Get(h.server->URL() + "/other"));
  Answer other;
  transport->DoAsync(Context::Background(), Get(h.server->URL() + "/other"), other.Taker());
  auto async = other.Get();
  ASSERT_TRUE(blocking && async);
  EXPECT_EQ(async->status, blocking->status);
  EXPECT_EQ(async->body, blocking->body);
  // Four requests were served by now, "/moved", "/poll" and "/other" twice, all over one
  // connection.
  EXPECT_EQ(h.server->ConnectionsAccepted(), 1) << "the pool serves both kinds of call";
}

// Every way a call ends without an answer ends DoAsync with Do's error.
TEST(DoAsyncTest, TheCallersContextTheTransportsEndAndARefusedConnectionEndTheCall) {
  {
    SCOPED_TRACE("cancelled while held");
    Holder h;
    auto transport = MakeTransport();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Answer answer;
    transport->DoAsync(ctx, Get(h.server->URL() + "/poll"), answer.Taker());
    // Makes sure the request is in flight; a cancel before that would test the ended-context case
    // further down instead.
    h.arrived.Wait();
    cancel();
    auto got = answer.Get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Text();
    // The cancellation comes wrapped in a URLError, yet Is still finds ErrCanceled inside it.
    EXPECT_NE(As<URLError>(got.error()), nullptr);
  }
  {
    SCOPED_TRACE("deadline on a manual clock");
    ManualClock clock;
    Holder h;
    auto transport = MakeTransport();
    // The five seconds pass on the manual clock only, so the deadline strikes when Advance is
    // called and not through a slow test run.
    CancelScope call(WithTimeout(Context::Background(clock), std::chrono::seconds(5)));
    Answer answer;
    transport->DoAsync(call, Get(h.server->URL() + "/poll"), answer.Taker());
    h.arrived.Wait();
    clock.Advance(std::chrono::seconds(5));
    auto got = answer.Get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Text();
  }
  {
    SCOPED_TRACE("the transport goes away");
    Holder h;
    auto transport = MakeTransport();
    Answer answer;
    transport->DoAsync(Context::Background(), Get(h.server->URL() + "/poll"), answer.Taker());
    h.arrived.Wait();
    // Drops the test's only reference while the call is pending; the callback must still run, with
    // an error, rather than be lost.
    transport.reset();
    auto got = answer.Get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("transport closed"), std::string::npos) << got.error().Text();
  }
  {
    SCOPED_TRACE("an ended context sends nothing and is answered at once");
    Holder h;
    auto transport = MakeTransport();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Answer answer;
    transport->DoAsync(ctx, Get(h.server->URL() + "/poll"), answer.Taker());
    // Checked without waiting: the callback has to have run by the time DoAsync returns.
    ASSERT_TRUE(answer.Ready());
    auto got = answer.Get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
    EXPECT_EQ(h.server->RequestsServed(), 0);
  }
  {
    SCOPED_TRACE("refused connection");
    std::string url;
    {
      // Starts a server just to learn its address. The end of this block stops it, leaving a URL
      // whose port no longer accepts connections.
      Holder gone;
      url = gone.server->URL() + "/poll";
    }
    auto transport = MakeTransport();
    Answer answer;
    transport->DoAsync(Context::Background(), Get(url), answer.Taker());
    auto got = answer.Get();
    ASSERT_FALSE(got);
    auto blocking = transport->Do(Context::Background(), Get(url));
    ASSERT_FALSE(blocking);
    // Compares with Do's error for the same URL instead of a fixed text, so the two calls are held
    // to the same wording.
    EXPECT_EQ(got.error().Text(), blocking.error().Text());
  }
}

}  // namespace async_test
}  // namespace vivodareze::httpclient
