/*
 * Sends requests through connections to servers started inside each test and compares what comes
 * back with what the server was told to answer. Serve and Connect set up the two ends, Get builds
 * and sends one request, and PollUntil waits for state that a server thread changes. Handlers
 * capture test locals by reference, so those locals are declared before the server and outlive it.
 * The tests on limits and caps also watch the server's side through atomic counters, because the
 * client's error alone doesn't show how much was sent. The last test needs no server and calls
 * HTTPConnection directly.
 */
#include "quorvex/http/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/json/peer_text.h"
#include "platform/json/testing/heap_meter.h"
#include "platform/httpclient/testing/late_answer.h"
#include "platform/httpclient/testing/test_server.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::http {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using httpclient::testing::TestServer;

// The caller owns the server. Tests keep it in a local declared after whatever the handler
// captures by reference, since reverse destruction order then ends the server first.
std::unique_ptr<TestServer> Serve(httpclient::testing::TestHandler h) {
  auto s = TestServer::Start(std::move(h));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Overwrites Endpoints, so tests pass only the options they are about. It goes through
// NewConnection, which puts the failover layer in the path of every test that uses it.
ConnectionPtr Connect(const std::string& endpoint, ConnectionConfig config = {}) {
  config.Endpoints = {endpoint};
  auto c = NewConnection(std::move(config));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return *c;
}

// A request that can't be built and a send that fails both come back as the error of the one
// result. The default path is a control call, so it falls under the 8 MiB answer cap unless the
// config sets another.
Result<ResponsePtr> Get(ConnectionPtr conn, const Context& ctx, std::string path = "_api/version") {
  auto req = conn->NewRequest("GET", path);
  if (!req) return Failure(req.error());
  return conn->Do(ctx, **req);
}

// Sleeps 2 ms between at most 10000 checks, so it gives up after roughly 20 seconds or more. The
// check after the loop catches a condition that came true during the last sleep.
bool PollUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

TEST(HTTPConnectionTest, SendsTheDriverHeaderAndReachesTcpEndpoints) {
  TestRequest seen;
  auto server = Serve([&](const TestRequest& r) {
    seen = r;
    return TestResponse{200, R"({"server":"sorveldb","version":"3.11.2"})", {{"Content-Type", "application/json"}}};
  });
  std::string tcp = "tcp://" + server->HostPort();
  auto conn = Connect(tcp);
  EXPECT_EQ(conn->Endpoints(), std::vector<std::string>{"http://" + server->HostPort()});
  auto resp = Get(conn, Context::Background(), "/_api/version");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  EXPECT_EQ((*resp)->Endpoint(), "http://" + server->HostPort());
  // The path was given with a leading slash and the wire target still has just one.
  EXPECT_EQ(seen.target, "/_api/version");
  EXPECT_EQ(seen.Header("X-Sorvel-Driver"), "quorvex-v1/1.6.0");

  // Methods are matched by case, and the refusal comes from NewRequest, before anything could be
  // sent.
  auto lower = conn->NewRequest("get", "x");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Text(), "Invalid method 'get'");
}

// Each row pairs an answer with its outcome: a failed Get with exactly this text, or a response
// whose body parses or doesn't. In raw mode an unsupported type is no error, but a 401 in plain
// text still is.
TEST(HTTPConnectionTest, AnswerContentTypes) {
  struct Case {
    const char* name;
    TestResponse answer;
    bool raw;
    const char* error;      // null: a response
    const char* body_id;    // member "id" of the response, when it has one
    bool parse_fails;
  } cases[] = {
      {"json with charset", {200, R"({"id":"j"})", {{"Content-Type", "application/json; charset=utf-8"}}}, false,
       nullptr, "j", false},
      {"dump", {200, R"({"id":"d"})", {{"Content-Type", "application/x-sorvel-dump"}}}, false, nullptr, "d", false},
      {"capitals are not json", {200, R"({"id":"c"})", {{"Content-Type", "APPLICATION/JSON"}}}, false,
       "Unsupported content type 'APPLICATION/JSON' with status 200 and content '{\"id\":\"c\"}'", nullptr, false},
      {"204 without body", {204, "", {}}, false, nullptr, nullptr, false},
      {"empty text/plain", {200, "", {{"Content-Type", "text/plain"}}}, false, nullptr, nullptr, false},
      {"empty json stays empty", {200, "", {{"Content-Type", "application/json"}}}, false, nullptr, nullptr, true},
      {"401 text", {401, "Unauthorized", {{"Content-Type", "text/plain"}}}, false, "Unauthorized", nullptr, false},
      {"401 text in raw mode", {401, "Unauthorized", {{"Content-Type", "text/plain"}}}, true, "Unauthorized", nullptr,
       false},
      {"500 html", {500, "<html>oops</html>", {{"Content-Type", "text/html"}}}, false,
       "Unsupported content type 'text/html' with status 500 and content '<html>oops</html>'", nullptr, false},
      {"500 html in raw mode", {500, "<html>oops</html>", {{"Content-Type", "text/html"}}}, true, nullptr, nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve([&](const TestRequest&) { return c.answer; });
    auto conn = Connect(server->URL());
    std::string raw = "untouched";
    Context ctx = c.raw ? WithRawResponse(Context::Background(), &raw) : Context::Background();
    auto resp = Get(conn, ctx);
    // For error rows only the text and the 401 code count. The loop moves on before the parsing
    // checks, so body_id and parse_fails have no effect there.
    if (c.error != nullptr) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Text(), c.error);
      // The plain-text 401 has to arrive as a database error carrying its code, in raw mode too,
      // so that callers can test the code instead of the text.
      if (c.answer.status == 401) {
        EXPECT_TRUE(IsSorvelErrorWithCode(resp.error(), 401));
      }
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    std::string id;
    // An empty body parses successfully for the 204 and text/plain rows and leaves id empty. An
    // empty JSON body is still a response, but parsing it fails, so that failure shows up here and
    // not in Get.
    auto parsed = (*resp)->ParseBody("id", TargetOf(&id));
    EXPECT_EQ(parsed.has_value(), !c.parse_fails);
    if (c.body_id != nullptr) {
      EXPECT_EQ(id, c.body_id);
    }
    // The one raw row that gets this far is the 500 HTML answer: the caller's string receives the
    // page unchanged although ParseBody can't read it.
    if (c.raw) {
      EXPECT_EQ(raw, c.answer.body);
    }
  }
}

// The two context options are nested and both must take effect. An empty body is stored as "{}" in
// the raw string, so a caller that decodes it gets an empty object instead of a parse error.
TEST(HTTPConnectionTest, ResponseSlotAndEmptyBodyInRawMode) {
  auto server = Serve([](const TestRequest&) { return TestResponse{204, "", {}}; });
  auto conn = Connect(server->URL());
  std::string raw;
  ResponsePtr slot;
  auto resp = Get(conn, WithResponse(WithRawResponse(Context::Background(), &raw), &slot));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(raw, "{}");
  // The slot holds the very response that Do returned, not an equal one.
  EXPECT_EQ(slot, *resp);
}

TEST(HTTPConnectionTest, Redirects) {
  // Echoes the Authorization header it received, so the body of the followed answer reveals
  // whether the credentials crossed over to the second server.
  auto target = Serve([](const TestRequest& r) {
    return TestResponse{200, R"({"auth":")" + r.Header("Authorization") + R"("})", {{"Content-Type", "application/json"}}};
  });
  std::string location = target->URL() + "/moved";
  auto server = Serve([&](const TestRequest&) { return TestResponse{307, "", {{"Location", location}}}; });

  // The 307 is an ordinary response here, and the caller has to look at the status code to notice
  // it.
  auto returned = Get(Connect(server->URL(), {.DontFollowRedirect = true}), Context::Background());
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ((*returned)->StatusCode(), 307);

  auto failed = Get(Connect(server->URL(), {.FailOnRedirect = true}), Context::Background());
  ASSERT_FALSE(failed.has_value());
  const auto* redirect = As<SorvelError>(failed.error());
  ASSERT_NE(redirect, nullptr);
  // The error carries 302 even though the server answered 307. Callers can't read the actual
  // redirect status from it.
  EXPECT_EQ(redirect->Code, 302);
  EXPECT_EQ(redirect->ErrorMessage, "Redirect not allowed");

  // Followed by default, but the credentials stay with the host they were
  // meant for.
  auto authed = *Connect(server->URL())->SetAuthentication(BasicAuthentication("root", "secret"));
  auto followed = Get(authed, Context::Background());
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  // Starts as "unset" so that the final comparison proves ParseBody wrote an empty value, and not
  // that the member was missing.
  std::string auth = "unset";
  ASSERT_TRUE((*followed)->ParseBody("auth", TargetOf(&auth)).has_value());
  EXPECT_EQ(auth, "");
}

// Uses the default limit of 32: that many requests are held inside the handler, and one more must
// wait on the client's side until its context ends.
TEST(HTTPConnectionTest, TheRequestAfterTheLimitWaitsAndGivesUpUnsent) {
  Event release;
  std::atomic<int> arrived{0};
  // Counts before it blocks, so a count of 32 means that 32 requests have arrived and hold their
  // slots until release fires.
  auto server = Serve([&](const TestRequest&) {
    arrived.fetch_add(1);
    release.Wait();
    return TestResponse{200, "{}", {{"Content-Type", "application/json"}}};
  });
  auto conn = Connect(server->URL());
  std::vector<std::thread> first32;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    first32.emplace_back([&] {
      if (Get(conn, Context::Background())) ok.fetch_add(1);
    });
  }
  ASSERT_TRUE(PollUntil([&] { return arrived.load() == 32; }));

  // Cancels after 50 ms, while the slots are still taken, so the only way out for the waiting call
  // is its own context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r33 = Get(conn, ctx);
  canceller.join();
  ASSERT_FALSE(r33.has_value());
  EXPECT_EQ(r33.error().Text(), "context canceled");
  EXPECT_TRUE(IsCanceled(r33.error()));

  // Fired only after the extra call has returned. Any earlier, a slot could come free and that
  // call would be sent, which would make the count 33.
  release.Fire();
  for (auto& t : first32) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(arrived.load(), 32);  // the 33rd never reached the server
  // The slots came back: a later request goes through.
  EXPECT_TRUE(Get(conn, Context::Background()).has_value());
}

// Forty requests is more than the default of 32. If a limit still applied, the count would stall
// at 32 and the poll would run out.
TEST(HTTPConnectionTest, NegativeLimitMeansNone) {
  Event release;
  std::atomic<int> arrived{0};
  auto server = Serve([&](const TestRequest&) {
    arrived.fetch_add(1);
    release.Wait();
    return TestResponse{200, "{}", {{"Content-Type", "application/json"}}};
  });
  auto conn = Connect(server->URL(), {.ConnLimit = -1});
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) threads.emplace_back([&] { (void)Get(conn, Context::Background()); });
  // An expectation, not an assertion, so a failed poll still reaches the release and the joins
  // below and no thread is left blocked in the handler.
  EXPECT_TRUE(PollUntil([&] { return arrived.load() == 40; }));
  release.Fire();
  for (auto& t : threads) t.join();
}

// The answer cap holds whatever the transport handed in allows; TLS settings
// that a given transport cannot take are refused, not dropped.
TEST(HTTPConnectionTest, AnswersAreCappedAndTLSIsNeverDroppedSilently) {
  // The answer is 4002 bytes: two brackets around 4000 spaces. That lies between the two caps used
  // below, 1000 and 5000.
  auto server = Serve([](const TestRequest&) {
    return TestResponse{200, "[" + std::string(4000, ' ') + "]", {{"Content-Type", "application/json"}}};
  });
  httpclient::TransportOptions lifted;
  // 1 TiB, so the transport's own cap can't be what stops the answer. Both connections share this
  // transport and differ only in MaxAnswerBytes.
  lifted.max_response_bytes = int64_t{1} << 40;
  auto transport = httpclient::Transport::New(lifted);
  ASSERT_TRUE(transport.has_value());
  auto capped = Connect("http://" + server->HostPort(), {.Transport = *transport, .MaxAnswerBytes = 1000});
  auto refused = Get(capped, Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), httpclient::ErrResponseTooLarge)) << refused.error().Text();
  auto roomy = Connect("http://" + server->HostPort(), {.Transport = *transport, .MaxAnswerBytes = 5000});
  EXPECT_TRUE(Get(roomy, Context::Background()).has_value());

  // TLS settings left at their defaults still count as given, because the optional holds a value.
  // The conflict is reported when the connection is built, before any request.
  auto both = NewConnection({.Endpoints = {"http://" + server->HostPort()},
                             .TLSConfig = httpclient::TLSSettings{},
                             .Transport = *transport});
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().Text().find("TLSConfig cannot be applied to a given Transport"), std::string::npos)
      << both.error().Text();
}

// Each call kind has its cap: a 200 MiB answer to a control call ends at the
// control cap (the peer gets out only that and what the socket buffers take),
// an agency read's at the agency's, while a document read may be larger. An unexpected answer is repeated in an
// error only in part.
TEST(HTTPConnectionTest, HugeAnswersEndAtTheCapOfTheirCallKindAndErrorsKeepLittleOfThem) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  std::atomic<int64_t> sent{0};
  // Makes an answer that streams about total bytes of empty JSON strings. Pieces are at least 256
  // KiB and the check comes before each one, so sent may end slightly above total. The array is
  // never closed, which is enough for tests that read the body without parsing it.
  auto huge = [&sent](int64_t total, std::string content_type) {
    httpclient::testing::Answer a;
    a.headers = {{"Content-Type", std::move(content_type)}};
    a.stream = [total, &sent, first = true](std::string& piece) mutable {
      if (sent.load() >= total) return false;
      piece = first ? "[" : "";
      first = false;
      while (piece.size() < 256 * 1024) piece += "\"\",";
      sent += static_cast<int64_t>(piece.size());
      return true;
    };
    return a;
  };
  (*peer)->On("GET", "/_api/version", huge(int64_t{200} << 20, "application/json"));
  auto conn = Connect((*peer)->URL());

  auto control = Get(conn, Context::Background(), "_api/version");
  ASSERT_FALSE(control);
  EXPECT_TRUE(Is(control.error(), httpclient::ErrResponseTooLarge)) << control.error().Text();
  (*peer)->Stop();
  // The bound is 24 MiB: the 8 MiB cap plus 16 MiB of slack for data already in buffers. Reading
  // all 200 MiB and refusing it afterwards would fail here.
  EXPECT_LT(sent.load(), (int64_t{8} << 20) + (int64_t{16} << 20));

  // The agency's answers end at 64 MiB.
  peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  sent = 0;
  (*peer)->On("GET", "/_api/agency/read", huge(int64_t{200} << 20, "application/json"));
  conn = Connect((*peer)->URL());
  auto agency = Get(conn, Context::Background(), "_api/agency/read");
  ASSERT_FALSE(agency);
  EXPECT_TRUE(Is(agency.error(), httpclient::ErrResponseTooLarge)) << agency.error().Text();
  (*peer)->Stop();
  // The same slack on top of the agency's cap gives 80 MiB, again far below the 200 MiB on offer.
  EXPECT_LT(sent.load(), (int64_t{64} << 20) + (int64_t{16} << 20));

  peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  // Two answers from one peer: a 12 MiB document, above the control cap but allowed for its kind
  // of call, and 2 MiB of text, below the cap but of an unsupported type.
  sent = 0;
  (*peer)->On("GET", "/_db/d/_api/document/c/k", huge(int64_t{12} << 20, "application/json"));
  (*peer)->On("GET", "/_api/engine", huge(int64_t{2} << 20, "text/plain"));
  conn = Connect((*peer)->URL());
  EXPECT_TRUE(Get(conn, Context::Background(), "_db/d/_api/document/c/k"));
  // The counter has to be reset between the two calls. It stands at 12 MiB or more, which is past
  // the second answer's 2 MiB, so the stream would end at once with an empty body.
  sent = 0;
  auto odd = Get(conn, Context::Background(), "_api/engine");
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().Text().find("Unsupported content type 'text/plain'"), std::string::npos);
  // The 100 bytes leave room for the fixed wording around the quoted part of the answer.
  EXPECT_LT(odd.error().Text().size(), json::kPeerTextBytes + 100);
}

// A server's error message becomes an error text of at most
// json::kPeerTextBytes, with a marker: a hostile 32 MiB message leaves no
// more than that behind in the error the caller keeps.
TEST(HTTPConnectionTest, AHugeErrorMessageIsCutBeforeItBecomesAnError) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  const size_t kMessage = size_t{32} << 20;
  (*peer)->On("GET", "/_db/d/_api/document/c/k",
              httpclient::testing::Answer::Error(404, 1202, std::string(kMessage, 'x')));
  auto conn = Connect((*peer)->URL());
  // Taken before the call, so the difference at the end shows what the error alone keeps alive.
  const int64_t before = json::testing::HeapInUse();
  Error err;
  {
    // The response lives only in this inner scope and is gone before the heap is measured. Get
    // succeeds despite the 404, and CheckStatus is what turns the status into an error.
    auto resp = Get(conn, Context::Background(), "_db/d/_api/document/c/k");
    ASSERT_TRUE(resp) << resp.error().Text();
    auto checked = (*resp)->CheckStatus({200});
    ASSERT_FALSE(checked);
    err = checked.error();
  }
  const SorvelError* e = AsSorvelError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorNum, 1202);
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_LE(err.Text().size(), json::kPeerTextBytes);
  // The marker gives the full size, here "... (cut from 33554432 bytes)", so a reader can tell how
  // much was left out.
  EXPECT_TRUE(err.Text().ends_with(fmt::format("... (cut from {} bytes)", kMessage))) << err.Text().substr(4000);
  EXPECT_LT(json::testing::HeapInUse() - before, int64_t{1} << 20) << "the error holds on to the answer";
}

// An answer that is complete only once the call's deadline has passed is
// not handed on to be decoded: the call fails with the deadline.
TEST(HTTPConnectionTest, AnAnswerArrivingAfterTheDeadlineIsNotDecoded) {
  auto server = Serve([](const TestRequest&) {
    return TestResponse{200, R"({"version":"3"})", {{"Content-Type", "application/json"}}};
  });
  auto meter = std::make_shared<httpclient::testing::EndContextOnAnswer>();
  auto conn = Connect(server->URL(), {.Transport = httpclient::testing::TransportEndingContexts(meter)});
  // Sent before the meter is armed, to show that this transport passes an answer through normally.
  // It isn't counted either, so answers_ended is 1 after the second call.
  ASSERT_TRUE(Get(conn, Context::Background()).has_value());
  auto call = WithCancel(Context::Background());
  // Hands the meter this call's cancel function, so the context ends as the answer arrives and not
  // at some time a sleep would have to hit.
  meter->Arm(call.cancel);
  auto late = Get(conn, call.ctx);
  call.cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(meter->answers_ended(), 1);
  // The context was ended by a cancel function, yet the error expected here is the deadline one
  // and not "context canceled".
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Text();
}

TEST(HTTPConnectionTest, UnmarshalByContentType) {
  // Unmarshal works on bytes already at hand, so nothing has to listen on this port. The
  // connection is set to the binary format and must still accept JSON text, as an answer's parts
  // may come in either form.
  auto bin = *HTTPConnection::New("http://127.0.0.1:1", {.ContentType = ContentType::kTrenbin});
  std::vector<int> list;
  ASSERT_TRUE(bin->Unmarshal(RawObject{"[1,2]"}, TargetOf(&list)).has_value());
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  // One byte "{" is not JSON text: it is decoded as the binary format.
  std::map<std::string, int> m;
  EXPECT_FALSE(bin->Unmarshal(RawObject{"{"}, TargetOf(&m)).has_value());

  auto json = *HTTPConnection::New("http://127.0.0.1:1", {});
  ASSERT_TRUE(json->Unmarshal(RawObject{R"({"a":1})"}, TargetOf(&m)).has_value());
  EXPECT_EQ(m["a"], 1);
  // The bracket of the IPv6 host isn't closed, so New itself fails and there is no connection to
  // use.
  EXPECT_FALSE(HTTPConnection::New("http://[::1", {}).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex::http
