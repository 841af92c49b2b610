#include "platform/httpclient/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/testing/test_server.h"
#include "platform/runtime/context.h"
#include "platform/strings/fold.h"

namespace vivodareze::httpclient {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

std::shared_ptr<Transport> MakeTransport(TransportOptions opts = {}) {
  auto t = Transport::New(std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return *t;
}

std::unique_ptr<TestServer> Serve(testing::TestHandler h, const testing::TestTLS* tls = nullptr) {
  auto s = TestServer::Start(std::move(h), tls);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return std::move(*s);
}

Request Req(std::string method, std::string url, const char* body = nullptr) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (body) r.body = std::make_shared<const std::string>(body);
  return r;
}

TEST(TransportTest, SendsMethodTargetHeadersAndBodyAndReturnsAnyStatus) {
  std::mutex mu;
  TestRequest seen;
  auto server = Serve([&](const TestRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    return TestResponse{r.Path() == "/missing" ? 404 : 200, "answer:" + r.body, {{"X-Reply", "yes"}}};
  });
  auto transport = MakeTransport();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "/_api/version", nullptr, 200},
      {"GET", "/_api/sync/compatibility?a=1", R"({"x":1})", 200},  // a body on GET
      {"DELETE", "/_api/sync", R"({"force":true})", 200},           // and on DELETE
      {"DELETE", "/_api/task/7", nullptr, 200},
      {"POST", "/_api/sync", R"({"a":"b"})", 200},
      {"POST", "/_api/sync/barrier", nullptr, 200},
      {"PUT", "/_api/worker", "{}", 200},
      {"GET", "/missing", nullptr, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req = Req(c.method, server->URL() + c.target, c.body);
    req.headers = {{"X-Allow-Forward-To-Leader", "true"}, {"Authorization", "Bearer abc"}};
    auto resp = transport->Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, std::string("answer:") + (c.body ? c.body : ""));
    EXPECT_EQ(resp->Get("x-reply"), "yes");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body ? c.body : "");
    EXPECT_EQ(seen.Header("X-Allow-Forward-To-Leader"), "true");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer abc");
    // Nothing the caller did not ask for.
    EXPECT_FALSE(seen.HasHeader("Content-Type"));
    EXPECT_FALSE(seen.HasHeader("Expect"));
    if (c.body || std::string(c.method) == "POST" || std::string(c.method) == "PUT") {
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body ? std::strlen(c.body) : 0));
    }
  }
}

TEST(TransportTest, ReusesPooledConnections) {
  auto server = Serve([](const TestRequest&) { return TestResponse{200, "ok"}; });
  auto transport = MakeTransport();
  for (int i = 0; i < 20; ++i) {
    auto resp = transport->Do(Context::Background(), Req("GET", server->URL() + "/x"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  EXPECT_EQ(server->ConnectionsAccepted(), 1);
  EXPECT_EQ(transport->OpenConnections(), 1);
  transport->CloseIdleConnections();
  for (int i = 0; i < 200 && transport->OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(transport->OpenConnections(), 0);
  auto resp = transport->Do(Context::Background(), Req("GET", server->URL() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(server->ConnectionsAccepted(), 2);
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket listening on 127.0.0.1 with a port of the system's choice.
int ListenOnLoopback(int& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  port = ntohs(addr.sin_port);
  return listener;
}

// A plain HTTP/1.1 peer that drops a kept-alive connection the way a server
// restarted on the same port, or one closing idle connections, does to a
// client that reuses it: on its first connection it answers one request, then
// reads the head of the next and resets the connection while the client is
// still writing the body. Every later connection is served normally.
// With kMidAnswer it reads the second request whole and closes the
// connection in the middle of its answer instead.
class IdleDroppingPeer {
 public:
  enum Drop { kMidRequest, kMidAnswer };
  explicit IdleDroppingPeer(Drop drop = kMidRequest) : drop_(drop) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~IdleDroppingPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // Request heads read, on every connection.
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (true) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      bool first = connections_.fetch_add(1) == 0;
      for (int served = 0;; ++served) {
        auto length = ReadHead(fd);
        if (!length) break;
        requests_.fetch_add(1);
        if (first && served == 1 && drop_ == kMidRequest) {
          linger reset{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          break;
        }
        if (!Skip(fd, *length)) break;
        if (first && served == 1) {
          static constexpr std::string_view kCut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
          (void)send(fd, kCut.data(), kCut.size(), MSG_NOSIGNAL);
          break;
        }
        static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size())) break;
      }
      close(fd);
    }
  }
  // Reads a request head; its Content-Length, or nothing at the end of the
  // connection.
  std::optional<size_t> ReadHead(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (recv(fd, &c, 1, 0) != 1) return std::nullopt;
      head += c;
    }
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = head.find("content-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
  }
  bool Skip(int fd, size_t n) {
    std::vector<char> buf(64 * 1024);
    while (n > 0) {
      ssize_t got = recv(fd, buf.data(), std::min(n, buf.size()), 0);
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  const Drop drop_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A server restarted on the same port, or one that closes idle connections,
// can drop a pooled connection just as a request goes out on it: the request
// is sent again on a new connection instead of failing ("write: Broken pipe").
TEST(TransportTest, ARequestOnAPooledConnectionThePeerDropsIsSentAgainOnANewOne) {
  // A body larger than the sockets' buffers: the client is still writing it
  // when the peer resets the connection.
  auto big = std::make_shared<const std::string>(size_t{32} << 20, 'x');
  // Whether libcurl itself sends it again depends on how far the request
  // got when the reset came: each method goes through a few rounds.
  for (int round = 0; round < 9; ++round) {
    const char* method = std::array{"GET", "PUT", "DELETE"}[round % 3];
    SCOPED_TRACE(method);
    IdleDroppingPeer peer;
    auto transport = MakeTransport();
    auto first = transport->Do(Context::Background(), Req(method, peer.URL() + "/x", "{}"));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    Request again = Req(method, peer.URL() + "/x");
    again.body = big;
    auto second = transport->Do(Context::Background(), again);
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(peer.requests(), 3);
  }
}

// A peer that closes a pooled connection in the middle of an answer: the
// request fails with the cut, not with a short body, the connection is
// dropped, and the next request (from another thread) gets a new one.
TEST(TransportTest, AnAnswerCutOnAPooledConnectionFailsAndTheNextRequestConnectsAnew) {
  IdleDroppingPeer peer(IdleDroppingPeer::kMidAnswer);
  auto transport = MakeTransport();
  auto first = transport->Do(Context::Background(), Req("GET", peer.URL() + "/x"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(transport->OpenConnections(), 1);
  auto cut = transport->Do(Context::Background(), Req("GET", peer.URL() + "/x"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(As<URLError>(cut.error()), nullptr);
  EXPECT_NE(cut.error().Text().find("unexpected EOF"), std::string::npos) << cut.error().Text();
  EXPECT_EQ(transport->OpenConnections(), 0);
  std::optional<Result<Response>> third;
  std::thread other([&] { third = transport->Do(Context::Background(), Req("GET", peer.URL() + "/x")); });
  other.join();
  ASSERT_TRUE(third->has_value()) << third->error().Text();
  EXPECT_EQ((*third)->body, "ok");
  EXPECT_EQ(peer.connections(), 2);
}

// A TLS server that gives up on a handshake just after it sent its part,
// as one whose handshake deadline passed while it was not scheduled does:
// in front of a real TLS server, it passes the client's hello on and the
// server's answer back on the first connection, and then closes it before
// the client's last handshake message arrives. The client counts the
// handshake done and finds the connection closed when it writes the
// request. Every later connection is passed through both ways.
// With kBeforeServerFlight it closes the first connection as soon as the
// client's hello arrived, in the middle of the client's handshake.
class HandshakeDroppingProxy {
 public:
  enum Cut { kAfterServerFlight, kBeforeServerFlight };
  explicit HandshakeDroppingProxy(int backend_port, Cut cut = kAfterServerFlight)
      : backend_port_(backend_port), cut_(cut) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Accept(); });
  }
  ~HandshakeDroppingProxy() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& t : relays_) t.join();
    close(listener_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    while (true) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = LoopbackAddress(backend_port_);
      if (connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        close(backend);
        close(client);
        continue;
      }
      if (connections_.fetch_add(1) == 0) {
        if (cut_ == kBeforeServerFlight) {
          (void)ReadRecord(client);
          close(client);
          close(backend);
          continue;
        }
        DropAfterServerFlight(client, backend);
      } else {
        relays_.emplace_back([client, backend] { Relay(client, backend); });
      }
    }
  }
  // Bytes that arrive on `fd` until it stays quiet for a moment.
  static std::string Drain(int fd, int quiet_ms) {
    std::string got;
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One TLS record (the client's hello): a 5-byte header with its length.
  static std::string ReadRecord(int fd) {
    std::string got;
    char buf[16384];
    size_t want = 5;
    while (got.size() < want) {
      ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() == 5) {
        want += (static_cast<size_t>(static_cast<unsigned char>(got[3])) << 8) | static_cast<unsigned char>(got[4]);
      }
    }
    return got;
  }
  static void DropAfterServerFlight(int client, int backend) {
    std::string hello = ReadRecord(client);
    send(backend, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::string flight = Drain(backend, 300);
    // Held back until the socket is closed, so that the client cannot
    // answer before it is: it gets the server's part and the end together.
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(client, flight.data(), flight.size(), MSG_NOSIGNAL);
    close(client);
    close(backend);
  }
  static void Relay(int client, int backend) {
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    char buf[16384];
    while (poll(fds, 2, 10000) > 0) {
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    close(client);
    close(backend);
  }

  int backend_port_;
  Cut cut_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> relays_;
};

// A new TLS connection the server closes in its handshake. Right after the
// server's part, the client counts the handshake done and fails to write:
// an idempotent request is sent again on another connection instead of
// failing ("write: Broken pipe"); one that is not, fails. In the middle of
// the client's handshake, no byte of the request went out: it is sent
// again whatever its method.
TEST(TransportTest, ARequestWhoseNewConnectionThePeerClosesInTheHandshakeIsSentAgainWhenThatIsSafe) {
  auto pki = testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value()) << pki.error().Text();
  testing::TestTLS tls{pki->server_cert_pem, pki->server_key_pem, ""};
  std::atomic<int> served{0};
  auto server = Serve(
      [&](const TestRequest& r) {
        served.fetch_add(1);
        return TestResponse{200, r.method};
      },
      &tls);
  using Proxy = HandshakeDroppingProxy;
  struct Case {
    Proxy::Cut cut;
    const char* method;
    bool sent_again;
  } cases[] = {{Proxy::kAfterServerFlight, "GET", true},  {Proxy::kAfterServerFlight, "PUT", true},
               {Proxy::kAfterServerFlight, "POST", false}, {Proxy::kBeforeServerFlight, "GET", true},
               {Proxy::kBeforeServerFlight, "POST", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << (c.cut == Proxy::kAfterServerFlight ? " after" : " before")
                                      << " the server's part");
    Proxy proxy(server->port(), c.cut);
    auto transport = MakeTransport(TransportOptions{.tls = TLSSettings{.ca_pem = pki->ca_cert_pem}});
    int before = served.load();
    auto resp = transport->Do(Context::Background(), Req(c.method, proxy.URL() + "/x", "{}"));
    if (c.sent_again) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->body, c.method);
      EXPECT_EQ(proxy.connections(), 2);
      EXPECT_EQ(served.load() - before, 1);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_NE(resp.error().Text().find("write"), std::string::npos) << resp.error().Text();
      EXPECT_EQ(proxy.connections(), 1);
      EXPECT_EQ(served.load(), before);
    }
  }
}

TEST(TransportTest, ManyConcurrentRequestsShareOneTransport) {
  auto server = Serve([](const TestRequest& r) { return TestResponse{200, r.target}; });
  auto transport = MakeTransport();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        std::string target = "/t" + std::to_string(i) + "/" + std::to_string(j);
        auto resp = transport->Do(Context::Background(), Req("GET", server->URL() + target));
        if (resp && resp->body == target) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// Long polls: more requests held at once than the pool keeps idle
// connections. Each ends with its connection back in the pool, however many
// others are still running, so that its caller's next request reuses it
// instead of connecting anew. The answers of a round go out one at a time,
// each once the caller answered before has sent its next request: at most
// one connection is idle at any moment, below the idle limit, whatever the
// timing of the callers and the loop. With few transfers per pool the
// callers' requests run in several pools: each still goes out whole (its
// credentials too) and finds its caller's idle connection in its pool, and
// closing the idle connections closes those of every pool.
TEST(TransportTest, HeldRequestsBeyondTheIdleLimitKeepTheirConnections) {
  constexpr int kCallers = 8, kRounds = 5;
  for (const int per_pool : {64, 3}) {
    SCOPED_TRACE(per_pool);
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::pair<int, int>> arrived;  // (caller, round)
    std::atomic<int> credentials_wrong{0};
    auto server = Serve([&](const TestRequest& r) {
      int caller = 0, round = 0;
      std::sscanf(r.target.c_str(), "/c%d/%d", &caller, &round);
      const std::string want = "Bearer caller-" + std::to_string(caller);
      const bool credentials = std::ranges::any_of(r.headers, [&](const auto& h) {
        return strings::EqualFold(h.first, "Authorization") && h.second == want;
      });
      if (!credentials) credentials_wrong.fetch_add(1);
      std::unique_lock lock(mu);
      arrived.emplace(caller, round);
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] {
        for (int c = 0; c < kCallers; ++c) {
          if (!arrived.contains({c, round})) return false;
        }
        return caller == 0 || round + 1 == kRounds || arrived.contains({caller - 1, round + 1});
      });
      return TestResponse{200, r.target};
    });
    auto transport = MakeTransport({.max_idle_connections = 2, .transfers_per_pool = per_pool});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < kRounds; ++round) {
          std::string target = "/c" + std::to_string(i) + "/" + std::to_string(round);
          Request req = Req("GET", server->URL() + target);
          req.headers.push_back({"Authorization", "Bearer caller-" + std::to_string(i)});
          auto resp = transport->Do(Context::Background(), req);
          if (resp && resp->body == target) ok.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kCallers * kRounds);
    EXPECT_EQ(credentials_wrong.load(), 0);
    EXPECT_EQ(server->ConnectionsAccepted(), kCallers);
    transport->CloseIdleConnections();
    for (int i = 0; i < 1000 && transport->OpenConnections() != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(transport->OpenConnections(), 0);
  }
}

// Requests held at once spread over several pools; once they ended, the
// idle connections of every pool are closed after the idle time, with no
// further request to make libcurl look at them.
TEST(TransportTest, IdleConnectionsOfEveryPoolCloseAfterTheIdleTime) {
  constexpr int kCallers = 6;
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  auto server = Serve([&](const TestRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kCallers; });
    return TestResponse{200, r.target};
  });
  auto transport = MakeTransport({.idle_timeout = seconds(1), .transfers_per_pool = 2});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      if (transport->Do(Context::Background(), Req("GET", server->URL() + "/held"))) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.load(), kCallers);
  EXPECT_EQ(server->ConnectionsAccepted(), kCallers);
  for (int i = 0; i < 1000 && transport->OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(transport->OpenConnections(), 0);
}

// A port on which nothing listens.
int ClosedPort() {
  auto s = Serve([](const TestRequest&) { return TestResponse{}; });
  int port = s->port();
  s->Stop();
  return port;
}

TEST(TransportTest, RefusedConnectionIsAURLErrorAroundECONNREFUSED) {
  auto transport = MakeTransport();
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/_api/health";
  auto resp = transport->Do(Context::Background(), Req("GET", url));
  ASSERT_FALSE(resp.has_value());
  const Error& err = resp.error();
  auto* url_err = As<URLError>(err);
  ASSERT_NE(url_err, nullptr) << err.Text();
  EXPECT_EQ(url_err->url(), url);
  auto* op = As<NetOpError>(err);
  ASSERT_NE(op, nullptr) << err.Text();
  EXPECT_EQ(op->op(), "dial");
  auto* sys = As<SystemError>(err);
  ASSERT_NE(sys, nullptr) << err.Text();
  EXPECT_EQ(sys->code(), ECONNREFUSED);
  EXPECT_TRUE(err.Text().starts_with("Get \"" + url + "\": dial tcp 127.0.0.1:")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("connect: Connection refused")) << err.Text();
}

TEST(TransportTest, PeerClosingWithoutAnswerIsEOF) {
  auto server = Serve([](const TestRequest&) {
    TestResponse r;
    r.hang_up = true;
    return r;
  });
  auto transport = MakeTransport();
  auto resp = transport->Do(Context::Background(), Req("POST", server->URL() + "/x", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Text();
  EXPECT_NE(As<URLError>(resp.error()), nullptr);
  EXPECT_TRUE(resp.error().Text().starts_with("Post \"")) << resp.error().Text();
}

// A server whose "/poll" holds the request until released or stopped.
struct LongPoll {
  Event arrived;
  Event release;
  std::unique_ptr<TestServer> server;
  LongPoll() {
    server = Serve([this](const TestRequest& r) {
      if (r.Path() == "/poll") {
        arrived.Fire();
        EventCase rel(release), stop(server->Stopping());
        WaitAny({&rel, &stop});
        return TestResponse{200, "late"};
      }
      return TestResponse{200, "quick"};
    });
  }
  ~LongPoll() {
    release.Fire();
    server->Stop();
  }
};

TEST(TransportTest, CancellingTheContextAbortsALongPollAtOnceAndThePoolStaysUsable) {
  LongPoll lp;
  auto transport = MakeTransport();
  // Warm the pool so that the long poll runs on a reused connection.
  ASSERT_TRUE(transport->Do(Context::Background(), Req("GET", lp.server->URL() + "/warm")).has_value());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    lp.arrived.Wait();
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto resp = transport->Do(ctx, Req("GET", lp.server->URL() + "/poll"));
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Text();
  EXPECT_NE(As<URLError>(resp.error()), nullptr);
  auto latency = std::chrono::duration_cast<microseconds>(returned_at - cancelled_at);
  std::printf("cancellation latency: %lld us\n", static_cast<long long>(latency.count()));
  EXPECT_LT(latency, seconds(5));  // generous: the point is that it does not wait for the server

  // The pool still serves requests, in parallel with the abandoned poll.
  for (int i = 0; i < 3; ++i) {
    auto again = transport->Do(Context::Background(), Req("GET", lp.server->URL() + "/after"));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->body, "quick");
  }
}

// One pooled connection serves answers read whole and streamed ones, asked
// for from any thread, whichever made it; each request still carries exactly
// its own headers.
TEST(TransportTest, APooledConnectionServesEveryThreadAndStreamsAlike) {
  auto server = Serve([](const TestRequest& r) {
    return TestResponse{200, r.target + " " + r.Header("Authorization") + " " + r.Header("X-Only-First")};
  });
  auto transport = MakeTransport();
  auto whole = [&](const std::string& target, std::vector<Header> headers) {
    Request req = Req("GET", server->URL() + target);
    req.headers = std::move(headers);
    std::optional<Result<Response>> resp;
    std::thread caller([&] { resp = transport->Do(Context::Background(), req); });
    caller.join();
    EXPECT_TRUE(resp->has_value()) << resp->error().Text();
    return resp->has_value() ? (*resp)->body : std::string();
  };
  auto streamed = [&](const std::string& target) {
    auto resp = transport->Stream(Context::Background(), Req("GET", server->URL() + target));
    EXPECT_TRUE(resp.has_value()) << resp.error().Text();
    std::string body;
    if (!resp) return body;
    while (auto piece = resp->body->ReadChunk()) body += *piece;
    return body;
  };
  EXPECT_EQ(whole("/a", {{"Authorization", "Bearer a"}, {"X-Only-First", "1"}}), "/a Bearer a 1");
  EXPECT_EQ(whole("/b", {{"Authorization", "Bearer b"}}), "/b Bearer b ");
  EXPECT_EQ(streamed("/c"), "/c  ");
  EXPECT_EQ(whole("/d", {}), "/d  ");
  EXPECT_EQ(streamed("/e"), "/e  ");
  EXPECT_EQ(server->ConnectionsAccepted(), 1);
  EXPECT_EQ(transport->OpenConnections(), 1);
}

// A caller waiting on its request when the transport goes away gets
// "transport closed" at once.
TEST(TransportTest, ClosingTheTransportEndsTheRequestsOfWaitingCallers) {
  LongPoll lp;
  auto transport = MakeTransport();
  Transport* raw = transport.get();
  std::optional<Result<Response>> resp;
  std::thread caller([&] { resp = raw->Do(Context::Background(), Req("GET", lp.server->URL() + "/poll")); });
  lp.arrived.Wait();
  transport.reset();
  caller.join();
  ASSERT_FALSE(resp->has_value());
  EXPECT_NE(resp->error().Text().find("transport closed"), std::string::npos) << resp->error().Text();
}

// A transport still alive when the process exits (a cache's, a leaked one)
// stops its loop before the TLS library's clean-up runs: its held transfer
// ends "transport closed" during exit, rather than curl running on while
// the library is torn down. Checked in a child process, since it is the exit.
TEST(TransportDeathTest, ALiveTransportStopsItsLoopAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // Takes the connection into its backlog and never answers.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::exit(3);
    }
    auto* kept = new std::shared_ptr<Transport>(*Transport::New({}));  // never freed
    std::atomic<bool> written{false};
    Request r = Req("GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/held");
    r.on_written = [&written] { written = true; };
    (*kept)->DoAsync(Context::Background(), r, [](Result<Response> answer) {
      std::fprintf(stderr, "ended: %s\n", answer ? "answered" : answer.error().Text().c_str());
    });
    for (int i = 0; i < 1000 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::exit(written ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "ended: .*transport closed");
}

TEST(TransportTest, DeadlineOfTheContextEndsTheRequest) {
  ManualClock clock;
  LongPoll lp;
  auto transport = MakeTransport();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), seconds(30));
  Defer d([cancel = cancel] { cancel(); });
  std::thread advancer([&] {
    lp.arrived.Wait();
    clock.Advance(seconds(30));
  });
  auto resp = transport->Do(ctx, Req("GET", lp.server->URL() + "/poll"));
  advancer.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
}

TEST(TransportTest, AnEndedContextSendsNothing) {
  auto server = Serve([](const TestRequest&) { return TestResponse{}; });
  auto transport = MakeTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = transport->Do(ctx, Req("GET", server->URL() + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(server->RequestsServed(), 0);
}

TEST(TransportTest, NoticeWhenTheRequestHasBeenWritten) {
  auto server = Serve([](const TestRequest&) { return TestResponse{200, "ok"}; });
  auto transport = MakeTransport();
  for (const char* body : {static_cast<const char*>(nullptr), R"({"some":"body"})"}) {
    int calls = 0;
    Request req = Req(body ? "POST" : "GET", server->URL() + "/w", body);
    req.on_written = [&] { ++calls; };
    auto resp = transport->Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(calls, 1);
  }
  // Not written: the connection was refused.
  int calls = 0;
  Request req = Req("GET", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/w");
  req.on_written = [&] { ++calls; };
  EXPECT_FALSE(transport->Do(Context::Background(), req).has_value());
  EXPECT_EQ(calls, 0);
}

class FakeMeter : public ConnectionMeter {
 public:
  void ConnectionOpened(const std::string& addr) override {
    std::lock_guard lock(mu);
    open[addr]++;
  }
  void ConnectionClosed(const std::string& addr, const Error& err) override {
    std::lock_guard lock(mu);
    if (!err) open[addr]--;
  }
  void BytesRead(const std::string& addr, uint64_t n) override {
    std::lock_guard lock(mu);
    in[addr] += n;
  }
  void BytesWritten(const std::string& addr, uint64_t n) override {
    std::lock_guard lock(mu);
    out[addr] += n;
  }
  std::mutex mu;
  std::map<std::string, int> open;
  std::map<std::string, uint64_t> in, out;
};

TEST(TransportTest, MetersConnectionsAndBytesPerPeerAddress) {
  auto server = Serve([](const TestRequest&) { return TestResponse{200, std::string(1000, 'x')}; });
  auto meter = std::make_shared<FakeMeter>();
  {
    TransportOptions opts;
    opts.meter = meter;
    auto transport = MakeTransport(opts);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(transport->Do(Context::Background(), Req("POST", server->URL() + "/m", "0123456789")).has_value());
    }
    std::lock_guard lock(meter->mu);
    EXPECT_EQ(meter->open[server->HostPort()], 1);
    EXPECT_GE(meter->in[server->HostPort()], 3000u);
    EXPECT_GE(meter->out[server->HostPort()], 30u);
  }
  // Closing the transport closed its pooled connection.
  std::lock_guard lock(meter->mu);
  EXPECT_EQ(meter->open[server->HostPort()], 0);
}

TEST(TransportTest, TLSVerifiesAgainstTheGivenCAAndPresentsTheClientCertificate) {
  auto pki = testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value()) << pki.error().Text();
  testing::TestTLS tls{pki->server_cert_pem, pki->server_key_pem, ""};
  auto server = Serve([](const TestRequest& r) { return TestResponse{200, r.peer_cert_subject}; }, &tls);
  std::string url = server->URL() + "/_api/version";

  // Verification is on by default: a private CA is not trusted.
  auto plain = MakeTransport(TransportOptions{.tls = TLSSettings{}});
  EXPECT_FALSE(plain->Do(Context::Background(), Req("GET", url)).has_value());

  auto with_ca = MakeTransport(TransportOptions{.tls = TLSSettings{.ca_pem = pki->ca_cert_pem}});
  auto resp = with_ca->Do(Context::Background(), Req("GET", url));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();

  auto insecure = MakeTransport(TransportOptions{.tls = TLSSettings{.insecure_skip_verify = true}});
  EXPECT_TRUE(insecure->Do(Context::Background(), Req("GET", url)).has_value());

  // A server that requires a client certificate signed by the CA.
  testing::TestTLS mtls{pki->server_cert_pem, pki->server_key_pem, pki->ca_cert_pem};
  auto mserver = Serve([](const TestRequest& r) { return TestResponse{200, r.peer_cert_subject}; }, &mtls);
  std::string murl = mserver->URL() + "/_api/version";
  EXPECT_FALSE(with_ca->Do(Context::Background(), Req("GET", murl)).has_value());
  auto client = MakeTransport(TransportOptions{.tls = TLSSettings{.ca_pem = pki->ca_cert_pem,
                                                                  .client_cert_pem = pki->client_cert_pem,
                                                                  .client_key_pem = pki->client_key_pem}});
  auto mresp = client->Do(Context::Background(), Req("GET", murl));
  ASSERT_TRUE(mresp.has_value()) << mresp.error().Text();
  EXPECT_NE(mresp->body.find("CN=test-client"), std::string::npos) << mresp->body;
}

TEST(TransportTest, BadTLSMaterialFailsConstruction) {
  auto pki = testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value());
  auto bad_ca = Transport::New(TransportOptions{.tls = TLSSettings{.ca_pem = "not a certificate"}});
  ASSERT_FALSE(bad_ca.has_value());
  EXPECT_EQ(bad_ca.error().Text(), "invalid CA certificate");
  // A certificate with another certificate's key.
  auto mismatch = Transport::New(TransportOptions{
      .tls = TLSSettings{.client_cert_pem = pki->client_cert_pem, .client_key_pem = pki->server_key_pem}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "invalid client certificate or key");
}

}  // namespace
}  // namespace vivodareze::httpclient
