#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/http/testing/eventually.h"
#include "platform/http/testing/test_client.h"
#include "platform/http/testing/test_pki.h"
#include "platform/runtime/event.h"

namespace vivodareze::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientTLS;
using testing::Eventually;
using testing::Fetch;
using testing::TestConnection;
using testing::TestPKI;

// A server on 127.0.0.1:0 served by a thread of its own.
class Running {
 public:
  explicit Running(ServerOptions options) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto s = Server::Listen(std::move(options));
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  ~Running() { Stop(); }

  void Stop() {
    if (!server_) return;
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }
  uint16_t port() const { return server_->port(); }
  const Result<void>& result() const { return result_; }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> result_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

void Echo(ResponseWriter& w, Request& r) {
  w.header().Set("Content-Type", "application/json");
  w.header().Add("X-Seen", r.method + " " + r.path + " q=" + r.Query("q") + " h=" + r.headers.Get("x-custom"));
  w.WriteHeader(201);
  w.Write(r.body);
}

TEST(Server, AnswersRequestsOnAKeptAliveConnection) {
  Running server({.handler = Echo});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn) << conn.error().Text();
  for (std::string body : {"{}", "{}\n", ""}) {
    auto res = (*conn)->RoundTrip("POST", "/a%20b?q=x%2By&z=1", {{"X-Custom", "v"}}, body);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, body);  // byte for byte
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res->headers.Get("X-Seen"), "POST /a b q=x+y h=v");
    EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(body.size()));
  }
  EXPECT_EQ(server->open_connections(), 1u);
}

TEST(Server, ContinuesAfterExpect100AndRejectsGarbage) {
  Running server({.handler = Echo});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The server invites the body before the client sends it.
  char buf[64] = {};
  ssize_t n = ::recv((*conn)->fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE((*conn)->Send("hello"));
  auto res = (*conn)->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  auto bad = TestConnection::Dial(server.port());
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*bad)->Send("NOT A REQUEST\r\n\r\n"));
  auto answer = (*bad)->ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE((*bad)->WaitClosed(10s));
}

TEST(Server, PortInUseIsAnError) {
  Running first({.handler = Echo});
  auto second = Server::Listen({.address = "127.0.0.1:" + std::to_string(first.port()), .handler = Echo});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("already in use"), std::string::npos) << second.error().Text();
  EXPECT_NE(second.error().Text().find("listen tcp"), std::string::npos);
}

TEST(Server, CloseEndsABlockedHandlerAndLeavesNoThread) {
  Event entered;
  std::atomic<bool> saw_cancel{false};
  Running server({.handler = [&](ResponseWriter& w, Request& r) {
    entered.Fire();
    r.context.Done().Wait();  // a long-poll that waits for its context
    saw_cancel = true;
    w.Write("late");
  }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
  entered.Wait();
  EXPECT_EQ(server->handler_threads(), 1u);
  server.Stop();
  EXPECT_TRUE(saw_cancel);
  ASSERT_FALSE(server.result());
  EXPECT_TRUE(Is(server.result().error(), ErrServerClosed));
  EXPECT_EQ(server->handler_threads(), 0u);
  EXPECT_EQ(server->open_connections(), 0u);
  // The connection was cut off, not answered.
  EXPECT_TRUE((*conn)->WaitClosed(10s));
  EXPECT_FALSE((*conn)->ReadResponse());
}

TEST(Server, ClientThatLeavesEndsTheHandlerContext) {
  Event entered, cancelled;
  Running server({.handler = [&](ResponseWriter&, Request& r) {
    entered.Fire();
    r.context.Done().Wait();
    cancelled.Fire();
  }});
  {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
    entered.Wait();
  }  // closes the connection
  EXPECT_TRUE(Eventually([&] { return cancelled.Fired(); }));
}

TEST(Server, IdleKeepAliveConnectionHoldsNoThread) {
  Running server({.handler = Echo, .handler_thread_idle_time = 20ms});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->RoundTrip("GET", "/one"));
  EXPECT_TRUE(Eventually([&] { return server->handler_threads() == 0; }));
  EXPECT_EQ(server->open_connections(), 1u);
  auto again = (*conn)->RoundTrip("GET", "/two");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
}

TEST(Server, ManyBlockedLongPollsDoNotStarveAShortRequest) {
  constexpr int kPolls = 500;
  std::atomic<int> blocked{0};
  Event release;
  Running server({.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/long") {
      ++blocked;
      EventCase released(release);
      ContextCase done(r.context);
      WaitAny({&released, &done});
    }
    w.Write("ok");
  }});
  std::vector<std::unique_ptr<TestConnection>> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto c = TestConnection::Dial(server.port());
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    ASSERT_TRUE((*c)->Send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n"));
    polls.push_back(std::move(*c));
  }
  ASSERT_TRUE(Eventually([&] { return blocked == kPolls; })) << blocked;
  // Answered while every long-poll still blocks its thread.
  auto res = Fetch(server.port(), "GET", "/short");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(blocked, kPolls);
  release.Fire();
  for (auto& c : polls) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(Server, TimesOutASlowRequestHeader) {
  Running server({.handler = Echo, .read_header_timeout = 100ms});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET / HTTP/1.1\r\nHost"));
  EXPECT_TRUE((*conn)->WaitClosed(10s));
}

class TLSServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPKI(TestPKI::Make()); }
  static void TearDownTestSuite() { delete pki_; }

  // Answers what the TLS layer reported.
  static void Describe(ResponseWriter& w, Request& r) {
    if (!r.tls) return w.Write("plain");
    std::string out = "tls chains=" + std::to_string(r.tls->verified_chains.size()) +
                      " presented=" + std::to_string(r.tls->peer_certificates.size());
    if (!r.tls->peer_certificates.empty()) {
      for (const auto& d : r.tls->peer_certificates[0].dns_names) out += " dns=" + d;
      for (const auto& e : r.tls->peer_certificates[0].email_addresses) out += " email=" + e;
    }
    w.Write(out);
  }

  static std::shared_ptr<TLSConfig> Config(bool client_ca) {
    auto c = std::make_shared<TLSConfig>();
    c->certificate_pem = pki_->server.certificate_pem;
    c->private_key_pem = pki_->server.private_key_pem;
    if (client_ca) c->client_ca_pem = pki_->ca.certificate_pem;
    return c;
  }

  static TestPKI* pki_;
};
TestPKI* TLSServer::pki_ = nullptr;

TEST_F(TLSServer, ServesHTTPSWithoutClientVerification) {
  Running server({.handler = Describe, .tls = Config(false)});
  ClientTLS client{.ca_pem = pki_->ca.certificate_pem};
  auto res = Fetch(server.port(), "GET", "/", {}, {}, &client);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "tls chains=0 presented=0");
  // A client certificate is neither asked for nor verified.
  client.certificate_pem = pki_->client.certificate_pem;
  client.private_key_pem = pki_->client.private_key_pem;
  res = Fetch(server.port(), "GET", "/", {}, {}, &client);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "tls chains=0 presented=0");
  // A plain request on the TLS port gets no answer.
  EXPECT_FALSE(Fetch(server.port(), "GET", "/"));
}

TEST_F(TLSServer, VerifiesClientCertificatesWhenGiven) {
  Running server({.handler = Describe, .tls = Config(true)});
  ClientTLS with_cert{.ca_pem = pki_->ca.certificate_pem,
                      .certificate_pem = pki_->client.certificate_pem,
                      .private_key_pem = pki_->client.private_key_pem};
  auto res = Fetch(server.port(), "GET", "/", {}, {}, &with_cert);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "tls chains=1 presented=2 dns=client.example email=ops@example.com");

  ClientTLS without_cert{.ca_pem = pki_->ca.certificate_pem};
  res = Fetch(server.port(), "GET", "/", {}, {}, &without_cert);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "tls chains=0 presented=0");

  // A certificate of another CA fails the handshake, which the server logs.
  auto other_ca = testing::MakeCertificate({.common_name = "Other CA", .is_ca = true});
  auto stranger = testing::MakeCertificate({.common_name = "stranger"}, &other_ca);
  ClientTLS foreign{.ca_pem = pki_->ca.certificate_pem,
                    .certificate_pem = stranger.certificate_pem,
                    .private_key_pem = stranger.private_key_pem};
  EXPECT_FALSE(Fetch(server.port(), "GET", "/", {}, {}, &foreign));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : server.log()) {
      if (line.find("TLS handshake error from 127.0.0.1:") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(TLSServer, RejectsBadKeyMaterialBeforeListening) {
  auto other = testing::MakeCertificate({.common_name = "other"});
  struct Case {
    std::string cert, key, ca;
    const char* error;
  } cases[] = {
      {pki_->server.certificate_pem, other.private_key_pem, "", "private key does not match"},
      {"garbage", pki_->server.private_key_pem, "", "certificate input"},
      {pki_->server.certificate_pem, "garbage", "", "key input"},
      {"", "", "", "no server certificate"},
      {pki_->server.certificate_pem, pki_->server.private_key_pem, "not a pem", "Invalid certificate"},
  };
  for (const auto& c : cases) {
    auto tls = std::make_shared<TLSConfig>(TLSConfig{c.cert, c.key, c.ca});
    auto s = Server::Listen({.address = "127.0.0.1:0", .handler = Echo, .tls = tls});
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
}

}  // namespace
}  // namespace vivodareze::http
