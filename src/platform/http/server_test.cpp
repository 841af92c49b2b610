#include "platform/http/server.h"

#include "platform/http/responder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>
#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <mutex>
#include <thread>

#include "platform/http/testing/idle_clients.h"
#include "platform/http/testing/test_client.h"
#include "platform/http/testing/test_pki.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"
#include "platform/runtime/testing/eventually.h"
#include "platform/runtime/testing/heap_in_use.h"

namespace vivodareze::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientTLS;
using runtime::testing::Eventually;
using testing::Fetch;
using testing::HeaderList;
using testing::IdleClients;
using testing::RaiseDescriptorLimit;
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

// A long-poll's time-out follows the clock of the server's base context.
TEST(Server, RequestContextsFollowTheBaseContextsClock) {
  ManualClock clock;
  Running server({.handler = [](ResponseWriter& w, Request& r) {
                    CancelScope poll(WithTimeout(r.context, std::chrono::minutes(5)));
                    poll.ctx().Done().Wait();
                    w.Write(Is(poll.ctx().Err(), ErrDeadlineExceeded) ? "timed out" : "other");
                  }, .base_context = Context::Background(clock)});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::minutes(5));
  auto res = (*conn)->ReadResponse();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "timed out");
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

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Server, ConnectionsGoToEveryLoopAndLeaveNoDescriptorBehind) {
  // Accepted connections are handed to their loops as bare descriptors:
  // every one is served, and none stays open after the server closes, also
  // not those accepted while it closes.
  size_t before = OpenDescriptors();
  {
    Running server({.handler = Echo, .plan = [](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .non_blocking = true};
                    }, .io_threads = 4});
    std::vector<std::unique_ptr<TestConnection>> conns;
    for (int i = 0; i < 16; ++i) {
      auto conn = TestConnection::Dial(server.port());
      ASSERT_TRUE(conn);
      auto res = (*conn)->RoundTrip("POST", "/n", {}, std::to_string(i));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, std::to_string(i));
      conns.push_back(std::move(*conn));
    }
    EXPECT_EQ(server->open_connections(), 16u);
    std::atomic<bool> stop{false};
    std::atomic<int> dialed{0};
    std::thread dialer([&] {
      for (; !stop; ++dialed) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
    });
    // Connections arrive while the server closes.
    EXPECT_TRUE(Eventually([&] { return dialed >= 50; }));
    server.Stop();
    stop = true;
    dialer.join();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Server, ManyBlockedLongPollsDoNotStarveAShortRequest) {
  constexpr int kPolls = 500;
  std::atomic<int> blocked{0};
  Event all_blocked, release;
  Running server({.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/long") {
      if (++blocked == kPolls) all_blocked.Fire();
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
  // Starting 500 threads takes long under a sanitizer on a busy machine:
  // the bound only catches a server that never gets there.
  {
    EventCase ready(all_blocked);
    TimerCase limit(RealClock(), 300s);
    ASSERT_EQ(WaitAny({&ready, &limit}), 0u) << blocked;
  }
  // Answered while every long-poll still blocks its thread.
  auto res = Fetch(server.port(), "GET", "/short");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(blocked, kPolls);
  EXPECT_FALSE(release.Fired());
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


// Bytes of memory the process holds now.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string Repeat(size_t n, char c = 'a') { return std::string(n, c); }

TEST(Server, OversizedFieldsAreAnswered431AndTheServerServesOn) {
  // Fields of 64 KiB and more once ended the process; they are now fine
  // below the header limit and answered 431 above it.
  constexpr size_t kLimit = 200'000;
  Running server({.handler = Echo, .max_header_bytes = kLimit});
  const std::string big = Repeat(70'000), huge = Repeat(kLimit + 1);
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"value below the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Custom: " + big + "\r\n\r\n", 201},
      {"name below the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-" + big + ": v\r\n\r\n", 201},
      {"value above the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Custom: " + huge + "\r\n\r\n", 431},
      {"name above the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-" + huge + ": v\r\n\r\n", 431},
      {"trailer below the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + big + "\r\n\r\n", 201},
      {"trailer above the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + huge + "\r\n\r\n", 431},
      {"trailer name above the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-" + huge + ": v\r\n\r\n", 431},
      {"many fields above the limit in all",
       [] {
         std::string raw = "GET / HTTP/1.1\r\nHost: a\r\n";
         for (int i = 0; i < 300; ++i) raw += "X-F" + std::to_string(i) + ": " + Repeat(1000) + "\r\n";
         return raw + "\r\n";
       }(),
       431},
  };
  for (const auto& c : cases) {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn) << c.what;
    ASSERT_TRUE((*conn)->Send(c.raw)) << c.what;
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << c.what << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.what;
    if (c.status == 431) {
      EXPECT_EQ(res->headers.Get("Connection"), "close") << c.what;
      EXPECT_TRUE((*conn)->WaitClosed(10s)) << c.what;
    }
  }
  auto after = Fetch(server.port(), "GET", "/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201);
}

TEST(Server, OnlyAFinalChunkedFramesABody) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running server({.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.path);
    }
    Echo(w, r);
  }});
  // What follows the header would be read as a second request if the
  // coding were ignored.
  const std::string smuggled = "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::string te : {"Transfer-Encoding: gzip", "Transfer-Encoding: identity",
                         "Transfer-Encoding: chunked, identity", "Transfer-Encoding: gzip, chunked",
                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
                         "Transfer-Encoding: chunked\r\nContent-Length: 5", "Content-Length: 5\r\nTransfer-Encoding: chunked",
                         "Transfer-Encoding: xchunked"}) {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("POST /framed HTTP/1.1\r\nHost: a\r\n" + te + "\r\n\r\n" + smuggled));
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << te;
    EXPECT_EQ(res->status, 400) << te;
    EXPECT_TRUE((*conn)->WaitClosed(10s)) << te;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << seen.front();
  }
  // The one coding that is read, in any case, and then the next request.
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("POST /framed HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n" + smuggled));
  auto first = (*conn)->ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  auto second = (*conn)->ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->headers.Get("X-Seen"), "GET /smuggled q= h=");
}

// A plan that gives each path its own limit; "/locked" admits only a
// request carrying "X-Key: yes".
RequestPlan TestPlan(const Request& r, std::atomic<int>* admissions = nullptr) {
  if (r.path == "/none") return {.max_body_bytes = 0};
  if (r.path == "/small") return {.max_body_bytes = 10};
  if (r.path == "/locked") {
    return {.max_body_bytes = uint64_t{1} << 40, .admit = [admissions](ResponseWriter& w, Request& req) {
              if (admissions) ++*admissions;
              if (req.headers.Get("X-Key") == "yes") return true;
              WriteTextError(w, "locked", 401);
              return false;
            }};
  }
  return {.max_body_bytes = uint64_t{1} << 40};  // "/huge"
}

TEST(Server, BodyLimitsAreKeptBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  Running server({.handler = [&](ResponseWriter& w, Request& r) {
                    ++handled;
                    Echo(w, r);
                  },
                  .plan = [](const Request& r) { return TestPlan(r); }});
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"a body to a route that takes none", "POST /none HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx", 413},
      {"a declared length above the limit", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", 413},
      {"chunks above the limit", "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n12345\r\n0\r\n\r\n", 413},
      {"a chunked body to a route that takes none", "POST /none HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 413},
      {"a body at the limit", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", 201},
      {"no body where none is taken", "GET /none HTTP/1.1\r\nHost: a\r\n\r\n", 201},
      {"an empty chunked body where none is taken", "POST /none HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 201},
  };
  for (const auto& c : cases) {
    int before = handled;
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn) << c.what;
    ASSERT_TRUE((*conn)->Send(c.raw)) << c.what;
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << c.what << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(handled - before, c.status == 201 ? 1 : 0) << c.what;
  }

  // A huge declared length reserves nothing: the connection costs what
  // arrived, and the server serves on when the client gives up.
  std::vector<std::unique_ptr<TestConnection>> promises;
  for (int i = 0; i < 20; ++i) {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("POST /huge HTTP/1.1\r\nHost: a\r\nContent-Length: 500000000000\r\n\r\nsome bytes"));
    promises.push_back(std::move(*conn));
  }
  auto ok = Fetch(server.port(), "POST", "/huge", {}, "fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  promises.clear();
  EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }));
}

TEST(Server, ALargeBodyToARouteThatTakesNoneIsNotRead) {
  Running server({.handler = Echo, .plan = [](const Request& r) { return TestPlan(r); }});
  // A client that sends 64 MiB where no body is taken is answered at the
  // header, and the bytes it pushes on are not kept.
  size_t before = ResidentBytes();
  auto conn = TestConnection::Dial(server.port(), nullptr, 10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("POST /none HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n"));
  auto res = (*conn)->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  const std::string block = Repeat(1 << 20);
  bool cut_off = false;
  for (int i = 0; i < 64 && !cut_off; ++i) cut_off = !(*conn)->Send(block);
  EXPECT_TRUE(cut_off);  // the server closed after a bounded drain
  EXPECT_LT(ResidentBytes(), before + (16u << 20));
}

TEST(Server, AdmissionComesBeforeTheBody) {
  std::atomic<int> admissions{0};
  Running server({.handler = Echo, .plan = [&](const Request& r) { return TestPlan(r, &admissions); }});
  // Refused at the header: the answer comes although no body byte was sent.
  size_t before = ResidentBytes();
  auto conn = TestConnection::Dial(server.port(), nullptr, 10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("PUT /locked HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n"));
  auto refused = (*conn)->ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "locked\n");
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  const std::string block = Repeat(1 << 20);
  bool cut_off = false;
  for (int i = 0; i < 64 && !cut_off; ++i) cut_off = !(*conn)->Send(block);
  EXPECT_TRUE(cut_off);
  EXPECT_LT(ResidentBytes(), before + (16u << 20));

  // Admitted, the client is invited to send its body.
  auto admitted = TestConnection::Dial(server.port());
  ASSERT_TRUE(admitted);
  ASSERT_TRUE((*admitted)->Send(
      "PUT /locked HTTP/1.1\r\nHost: a\r\nX-Key: yes\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  char buf[64] = {};
  ssize_t n = ::recv((*admitted)->fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE((*admitted)->Send("hello"));
  auto res = (*admitted)->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  // A request without a body needs no admission step.
  int count = admissions;
  auto plain = (*admitted)->RoundTrip("GET", "/locked");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(admissions, count);
}

// Admissions and handlers as they ran: "admit <path>" and "handle <path>",
// with the threads they ran on.
struct AdmissionLog {
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;

  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
};

// "/locked" admits "X-Key: yes", refuses other keys with 401 "locked" and
// throws for "X-Key: panic".
RequestPlan LoggedPlan(const Request& r, AdmissionLog& log) {
  if (r.path != "/locked") return {.max_body_bytes = 1 << 20};
  return {.max_body_bytes = uint64_t{1} << 40, .admit = [&log](ResponseWriter& w, Request& req) {
            log.Add("admit " + req.path + " body=" + std::to_string(req.body.size()));
            std::string key = req.headers.Get("X-Key");
            if (key == "panic") throw std::runtime_error("admission bug");
            if (key == "yes") return true;
            WriteTextError(w, "locked", 401);
            return false;
          }};
}

// A server that echoes under LoggedPlan, its handler logging "handle <path>
// body=<body>".
ServerOptions LoggedServer(AdmissionLog& log) {
  return {.handler =
              [&log](ResponseWriter& w, Request& r) {
                log.Add("handle " + r.path + " body=" + r.body);
                Echo(w, r);
              },
          .plan = [&log](const Request& r) { return LoggedPlan(r, log); }};
}

TEST(Server, ARefusedOrFailingAdmissionClosesTheConnectionAndNoHandlerRuns) {
  AdmissionLog log;
  Running server({.handler =
                      [&](ResponseWriter& w, Request& r) {
                        log.Add("handle " + r.path);
                        Echo(w, r);
                      },
                  .plan = [&](const Request& r) { return LoggedPlan(r, log); }});
  const std::string head = "POST /locked HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n";
  struct Case {
    const char* what;
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"the body with the header", head + "X-Key: no\r\n\r\nhello", 401, "locked\n"},
      {"the body yet to come", head + "X-Key: no\r\n\r\n", 401, "locked\n"},
      {"part of the body", head + "X-Key: no\r\n\r\nhel", 401, "locked\n"},
      {"a request behind the body", head + "X-Key: no\r\n\r\nhelloGET /next HTTP/1.1\r\nHost: a\r\n\r\n", 401,
       "locked\n"},
      {"a failing admission, the body with the header", head + "X-Key: panic\r\n\r\nhello", 500,
       "Internal Server Error\n"},
      {"a failing admission, the body yet to come", head + "X-Key: panic\r\n\r\n", 500, "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn) << c.what;
    ASSERT_TRUE((*conn)->Send(c.raw)) << c.what;
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << c.what << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
    EXPECT_EQ(res->headers.Get("Connection"), "close") << c.what;
    EXPECT_TRUE((*conn)->WaitClosed(10s)) << c.what;
  }
  // No handler ran, and no admission saw a body.
  for (const auto& step : log.Steps()) EXPECT_EQ(step, "admit /locked body=0");
  EXPECT_EQ(log.Steps().size(), std::size(cases));
}

TEST(Server, ABodyThatComesAfterItsHeaderIsReadOnlyOnceAdmitted) {
  AdmissionLog log;
  Running server(LoggedServer(log));
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("POST /locked HTTP/1.1\r\nHost: a\r\nX-Key: yes\r\nContent-Length: 5\r\n\r\nhe"));
  ASSERT_TRUE(Eventually([&] { return log.Steps().size() == 1; }));
  ASSERT_TRUE((*conn)->Send("llo"));
  auto res = (*conn)->ReadResponse();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"admit /locked body=0", "handle /locked body=hello"}));
}

// A body that came with its header leaves nothing to spare reading: the
// admission runs just before the handler, on its thread, rather than on a
// thread of its own first. It still sees no body, and a refusal still ends
// the connection (the refusals are in the table above).
TEST(Server, ABodyThatCameWithItsHeaderIsAdmittedOnTheHandlersThread) {
  AdmissionLog log;
  Running server(LoggedServer(log));
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*conn)->Send("POST /locked HTTP/1.1\r\nHost: a\r\nX-Key: yes\r\nContent-Length: 5\r\n\r\nhello"));
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->headers.Get("Connection"), "");  // kept for the next request
  }
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"admit /locked body=0", "handle /locked body=hello",
                                                   "admit /locked body=0", "handle /locked body=hello"}));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.threads[0], log.threads[1]);
  EXPECT_EQ(log.threads[2], log.threads[3]);
}

TEST(Server, NoThreadForAnAdmissionClosesAConnectionWhoseBodyIsUnread) {
  std::atomic<bool> fail{true};
  AdmissionLog log;
  Running server({.handler =
                      [&](ResponseWriter& w, Request& r) {
                        log.Add("handle " + r.path);
                        Echo(w, r);
                      },
                  .plan = [&](const Request& r) { return LoggedPlan(r, log); },
                  .start_thread = [&](std::function<void()> fn) {
                    if (fail) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
                    return std::thread(std::move(fn));
                  }});
  // What follows an unread body's header must not be taken for a request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string head = "POST /locked HTTP/1.1\r\nHost: a\r\nX-Key: yes\r\nContent-Length: " +
                           std::to_string(smuggled.size()) + "\r\n\r\n";
  auto unread = TestConnection::Dial(server.port());
  ASSERT_TRUE(unread);
  ASSERT_TRUE((*unread)->Send(head));
  auto res = (*unread)->ReadResponse();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  fail = false;
  (void)(*unread)->Send(smuggled);
  EXPECT_TRUE((*unread)->WaitClosed(10s));
  EXPECT_TRUE(log.Steps().empty());
}

TEST(Server, NoThreadForAHandlerAnswers503AndTheServerServesOn) {
  std::atomic<bool> fail{true};
  std::atomic<int> refused{0};
  Running server({.handler = [](ResponseWriter& w, Request& r) {
                    if (r.path == "/throw") throw std::runtime_error("handler bug");
                    Echo(w, r);
                  },
                  .handler_thread_idle_time = 10ms,
                  .start_thread = [&](std::function<void()> fn) {
                    if (fail) {
                      ++refused;
                      throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
                    }
                    return std::thread(std::move(fn));
                  }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  auto res = (*conn)->RoundTrip("GET", "/a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(refused, 1);
  // The same connection is served once threads can be had again; an
  // exception from a handler is a 500, not the end of the process.
  fail = false;
  res = (*conn)->RoundTrip("GET", "/b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  res = (*conn)->RoundTrip("GET", "/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = (*conn)->RoundTrip("GET", "/c");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
}

TEST(Server, NonBlockingHandlersNeedNoHandlerThread) {
  Running server({.handler = Echo, .plan = [](const Request& r) {
                    return RequestPlan{.max_body_bytes = 100, .non_blocking = r.path == "/fast"};
                  }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    auto res = (*conn)->RoundTrip("POST", "/fast", {}, "abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "abc");
  }
  EXPECT_EQ(server->handler_threads(), 0u);
  ASSERT_TRUE((*conn)->RoundTrip("GET", "/slow"));
  EXPECT_EQ(server->handler_threads(), 1u);
}

const ContextKey<std::string> kLeftOver("left over");

TEST(Server, ARequestOnTheIOThreadStartsCleanAfterTheOneBefore) {
  // Requests served on the I/O thread reuse the room of the one before;
  // nothing of it (fields, query, body, context values) may show in the
  // next, whatever the handler changed. Handler threads see fresh requests.
  Running server({.handler =
                      [](ResponseWriter& w, Request& r) {
                        w.header().Set("X-Seen", "fields=" + std::to_string(r.headers.all().size()) +
                                                     " q=" + r.Query("q") + " body=" + std::to_string(r.body.size()) +
                                                     " left=" + (r.context.Value(kLeftOver) ? "yes" : "no") +
                                                     " done=" + (r.context.IsDone() ? "yes" : "no"));
                        r.headers.Add("X-Added", "by the handler");
                        r.body.append(1000, 'j');
                        r.context = WithValue(r.context, kLeftOver, std::string("x"));
                      },
                  .plan = [](const Request& r) {
                    return RequestPlan{.max_body_bytes = 1 << 20, .non_blocking = r.path == "/fast"};
                  }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  HeaderList many;
  for (int i = 0; i < 40; ++i) many.emplace_back("X-H" + std::to_string(i), "v");
  struct Case {
    std::string method, target;
    HeaderList headers;
    std::string body;
    std::string seen;
  } cases[] = {
      // Host and Content-Length come from the test client.
      {"POST", "/fast?q=1", many, std::string(100 << 10, 'b'), "fields=42 q=1 body=102400 left=no done=no"},
      {"GET", "/fast", {}, "", "fields=1 q= body=0 left=no done=no"},
      {"POST", "/fast?q=2", {{"X-A", "1"}}, "abc", "fields=3 q=2 body=3 left=no done=no"},
      {"GET", "/fast", {}, "", "fields=1 q= body=0 left=no done=no"},
      {"POST", "/slow?q=3", {{"X-A", "1"}}, "abc", "fields=3 q=3 body=3 left=no done=no"},
      {"GET", "/fast", {}, "", "fields=1 q= body=0 left=no done=no"},
  };
  for (const auto& c : cases) {
    auto res = (*conn)->RoundTrip(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->headers.Get("X-Seen"), c.seen) << c.method << " " << c.target;
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderOnBothPaths) {
  // Answers sent at once by the I/O thread, answers sent by handler
  // threads, and requests that already wait in the read buffer, mixed.
  Running server({.handler = Echo, .plan = [](const Request& r) {
                    return RequestPlan{.max_body_bytes = 100, .non_blocking = r.path == "/fast"};
                  }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  constexpr int kRequests = 1000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    std::string body = "n" + std::to_string(i);
    burst += std::string("POST ") + (i % 7 == 3 ? "/slow" : "/fast") + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::thread sender([&] { EXPECT_TRUE((*conn)->Send(burst)); });
  for (int i = 0; i < kRequests; ++i) {
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->body, "n" + std::to_string(i));
  }
  sender.join();
  auto res = (*conn)->RoundTrip("POST", "/fast", {}, "last");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "last");
}

TEST(Server, AConnectionEndsAfterAHandlerThreadAnswerWhenIdleOrLeft) {
  // After an answer sent by a handler thread, the connection's idle time
  // still runs out, and a client that leaves still ends it.
  Running server({.handler = Echo, .read_header_timeout = 400ms, .read_timeout = 400ms, .idle_timeout = 400ms});
  auto idle = TestConnection::Dial(server.port());
  ASSERT_TRUE(idle);
  auto res = (*idle)->RoundTrip("POST", "/slow", {}, "one");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "one");
  EXPECT_TRUE((*idle)->WaitClosed(10s));

  auto leaving = TestConnection::Dial(server.port());
  ASSERT_TRUE(leaving);
  ASSERT_TRUE((*leaving)->RoundTrip("POST", "/slow", {}, "two"));
  leaving->reset();
  EXPECT_TRUE(Eventually([&] { return server->open_connections() <= 1; }));
  idle->reset();
  EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }));
}

TEST(ResponseWriter, WritesAppendWhetherCopiedOrMoved) {
  struct Case {
    const char* what;
    std::function<void(ResponseWriter&)> write;
    std::string body;
  } cases[] = {
      {"moved alone", [](ResponseWriter& w) { w.Write(std::string("abc")); }, "abc"},
      {"moved after a copy", [](ResponseWriter& w) {
         w.Write("ab");
         w.Write(std::string("cd"));
       }, "abcd"},
      {"copied after a move", [](ResponseWriter& w) {
         w.Write(std::string("ab"));
         std::string more = "cd";
         w.Write(more);
         w.Write(std::string_view("e"));
       }, "abcde"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    c.write(w);
    EXPECT_EQ(w.body(), c.body) << c.what;
    EXPECT_EQ(w.status(), 200) << c.what;
  }
}

TEST(Server, LargeBodiesBothWays) {
  Running server({.handler = Echo, .plan = [](const Request&) { return RequestPlan{.max_body_bytes = 8 << 20}; }});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  for (int i = 0; i < 2; ++i) {
    auto res = (*conn)->RoundTrip("PUT", "/big", {}, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_TRUE(res->body == body);
  }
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

// A resumed TLS session skips the verification of the client's certificate,
// and with it the verified chain that logins by certificate rely on: a
// server that verifies clients grants no session to resume, so every
// connection is verified again.
TEST_F(TLSServer, AServerThatVerifiesClientsResumesNoSession) {
  Running server({.handler = Describe, .tls = Config(true)});
  ClientTLS with_cert{.ca_pem = pki_->ca.certificate_pem,
                      .certificate_pem = pki_->client.certificate_pem,
                      .private_key_pem = pki_->client.private_key_pem};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = TestConnection::Dial(server.port(), &with_cert);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto res = (*conn)->RoundTrip("GET", "/");
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->body, "tls chains=1 presented=2 dns=client.example email=ops@example.com");
    EXPECT_FALSE((*conn)->SessionReused());
    with_cert.session = (*conn)->Session();
  }
  // Without client verification, resumption stays as the TLS library has it.
  Running plain_server({.handler = Describe, .tls = Config(false)});
  ClientTLS client{.ca_pem = pki_->ca.certificate_pem};
  bool reused = false;
  for (int i = 0; i < 2; ++i) {
    auto conn = TestConnection::Dial(plain_server.port(), &client);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->RoundTrip("GET", "/"));
    reused = (*conn)->SessionReused();
    client.session = (*conn)->Session();
  }
  EXPECT_TRUE(reused) << "the test's client offers its sessions";
}

// The program's own CAs name the extended key usages "any" and server
// authentication; a client certificate they issued is admitted, while a CA
// limited to server authentication still is not.
TEST_F(TLSServer, AClientCAWhoseKeyUsageIsAnyAdmitsItsClientCertificates) {
  struct Case {
    const char* usage;
    bool admitted;
  } cases[] = {{"anyExtendedKeyUsage,serverAuth", true}, {"serverAuth", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    auto ca = testing::MakeCertificate({.common_name = "Client CA", .is_ca = true, .ca_extended_key_usage = c.usage});
    auto client = testing::MakeCertificate({.common_name = "operator", .email_addresses = {"ops@example.com"}}, &ca);
    auto config = Config(false);
    config->client_ca_pem = ca.certificate_pem;
    Running server({.handler = Describe, .tls = config});
    ClientTLS with_cert{.ca_pem = pki_->ca.certificate_pem,
                        .certificate_pem = client.certificate_pem,
                        .private_key_pem = client.private_key_pem};
    auto res = Fetch(server.port(), "GET", "/", {}, {}, &with_cert);
    if (c.admitted) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->body, "tls chains=1 presented=2 email=ops@example.com");
    } else {
      EXPECT_FALSE(res);
    }
  }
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



// A plain client over the limit is told so and closed; one in the reserve
// reaches the reserved path alone; once a connection ends, a new one is
// served again.
TEST(ServerLimits, ConnectionsBeyondTheLimitAreRefusedAndTheReserveServesHealth) {
  Running server({.handler = Echo, .max_connections = 2, .reserved_connections = 1, .reserved_path = "/health"});
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 2; ++i) {
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->RoundTrip("GET", "/x"));
    held.push_back(std::move(*conn));
  }
  auto reserve = TestConnection::Dial(server.port());
  ASSERT_TRUE(reserve);
  auto health = (*reserve)->RoundTrip("GET", "/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 201);

  auto refused = TestConnection::Dial(server.port());
  ASSERT_TRUE(refused);
  auto busy = (*refused)->RoundTrip("GET", "/x");
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Too many connections");
  EXPECT_TRUE((*refused)->WaitClosed(10s));

  auto other = (*reserve)->RoundTrip("GET", "/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 503);
  EXPECT_TRUE((*reserve)->WaitClosed(10s));

  held.pop_back();
  EXPECT_TRUE(Eventually([&] { return server->open_connections() == 1; }));
  auto again = Fetch(server.port(), "GET", "/x");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 201);
}

// One client address flooding the server with idle connections gets no more
// than its share; the others, the reserve for health included, are served.
TEST(ServerLimits, OneAddressCannotTakeEveryConnection) {
  Running server({.handler = Echo,
                  .max_connections = 8,
                  .reserved_connections = 2,
                  .reserved_path = "/health",
                  .max_connections_per_address = 4});
  IdleClients flood(server.port(), 12, {}, "127.0.0.2");
  ASSERT_TRUE(flood.ok());
  // Four are held; every other one was refused, and that said once.
  ASSERT_TRUE(Eventually([&] { return server->open_connections() == 4 && !server.log().empty(); }))
      << server->open_connections();
  EXPECT_EQ(server.log(), std::vector<std::string>{"http: 4 connections open from 127.0.0.2, refusing new ones from it"});
  // Another address is served.
  auto from_elsewhere = Fetch(server.port(), "GET", "/x");
  ASSERT_TRUE(from_elsewhere) << from_elsewhere.error().Text();
  EXPECT_EQ(from_elsewhere->status, 201);

  // Up to the limit and into the reserve from 127.0.0.3: health still
  // answers, the rest as over the limit.
  IdleClients more(server.port(), 4, {}, "127.0.0.3");
  ASSERT_TRUE(more.ok());
  ASSERT_TRUE(Eventually([&] { return server->open_connections() == 8; })) << server->open_connections();
  auto health = Fetch(server.port(), "GET", "/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 201);
  auto busy = Fetch(server.port(), "GET", "/x");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
}

// A long-poll whose client sent its next request and then left ends soon
// after the departure, over TLS too.
TEST_F(TLSServer, AnAbandonedLongPollEndsWithinASecondWhateverTheClientSentAfter) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Event entered, ended;
    Running server({.handler = [&](ResponseWriter&, Request& r) {
                      if (r.path != "/poll") return;
                      entered.Fire();
                      r.context.Done().Wait();
                      ended.Fire();
                    }, .tls = tls ? Config(false) : nullptr});
    ClientTLS client{.ca_pem = pki_->ca.certificate_pem};
    std::chrono::steady_clock::time_point left;
    {
      auto conn = TestConnection::Dial(server.port(), tls ? &client : nullptr);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
      entered.Wait();
      // Whether the watch wakes for the next request alone or for it and
      // the departure together, it finds request bytes first.
      ASSERT_TRUE((*conn)->Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
      left = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(Eventually([&] { return ended.Fired(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  }
}

// A client that pipelines requests for large answers and never reads is
// dropped once its answer stalls, and no answer is made for the requests
// behind it meanwhile.
TEST(ServerLimits, AClientThatDoesNotReadIsDroppedWhenItsAnswerStalls) {
  std::atomic<int> answered{0};
  Running server({.handler = [&](ResponseWriter& w, Request&) {
                    ++answered;
                    w.Write(std::string(16 << 20, 'x'));
                  }, .write_stall_timeout = 300ms});
  auto conn = TestConnection::Dial(server.port());
  ASSERT_TRUE(conn);
  std::string pipelined;
  for (int i = 0; i < 3; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE((*conn)->Send(pipelined));
  ASSERT_TRUE(Eventually([&] { return answered.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(answered.load(), 1);
}

// The sanitizers' shadow memory and quarantine swell the resident set
// beyond what the server holds, so the byte bounds are checked in plain
// builds only; the counts and answers are checked in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentBytesAreTheServers = false;
#else
constexpr bool kResidentBytesAreTheServers = true;
#endif

// Bytes a half-open TLS connection may cost the server, everything
// counted (session, socket, timer, the bytes of the hello so far): its TLS
// state is made only when the hello is complete.
constexpr size_t kHalfOpenBound = 24 << 10;

constexpr Duration kHalfOpenHandshakeTimeout = std::chrono::seconds(10);

// Ten thousand connections are for the byte bound, which only a plain build
// checks. Under the sanitizers two thousand show the rest (every one
// counted, a new client served at once, all ended at the time-out) and set
// up well within the time-out on a busy machine, where ten thousand took
// longer than it lets the first ones live.
constexpr size_t kHalfOpenConnections = kResidentBytesAreTheServers ? 10000 : 2000;

TEST_F(TLSServer, ManyHalfOpenHandshakesStayBoundedAndTimeOut) {
  constexpr size_t kWanted = kHalfOpenConnections;
  size_t limit = RaiseDescriptorLimit();
  if (limit < 2000) GTEST_SKIP() << "descriptor limit " << limit;
  // The server holds one descriptor per client; the clients live in
  // another process with a limit of their own.
  size_t n = std::min(kWanted, limit - 200);
  Running server({.handler = Describe, .tls = Config(false), .tls_handshake_timeout = kHalfOpenHandshakeTimeout,
                  .max_connections = n + 100});
  ClientTLS client{.ca_pem = pki_->ca.certificate_pem};
  ASSERT_TRUE(Fetch(server.port(), "GET", "/", {}, {}, &client));  // warm
  size_t before = ResidentBytes();
  auto started = std::chrono::steady_clock::now();
  // The first 3 bytes of a TLS record and then nothing: half-open handshakes.
  IdleClients clients(server.port(), n, "\x16\x03\x01");
  ASSERT_TRUE(clients.ok());
  ASSERT_TRUE(Eventually([&] { return server->open_connections() >= n; }, kHalfOpenHandshakeTimeout))
      << server->open_connections();
  size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  RecordProperty("half_open_connections", static_cast<int>(n));
  RecordProperty("bytes_per_half_open_connection", static_cast<int>(grown / n));
  std::cout << n << " half-open TLS connections: " << (grown >> 20) << " MiB, " << grown / n << " bytes each\n";
  if (kResidentBytesAreTheServers) {
    EXPECT_LT(grown, n * kHalfOpenBound);
  }
  // A new client is served at once, not after the others' time-out.
  auto res = Fetch(server.port(), "GET", "/", {}, {}, &client);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "tls chains=0 presented=0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHalfOpenHandshakeTimeout);
  // And the half-open ones end at the handshake time-out.
  EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }, kHalfOpenHandshakeTimeout + 20s))
      << server->open_connections();
  size_t after = ResidentBytes();
  std::cout << "resident after they closed: " << (after >> 20) << " MiB (before " << (before >> 20) << " MiB)\n";
  // What the burst took is handed back, but for a little.
  if (kResidentBytesAreTheServers) {
    EXPECT_LT(after, before + n * kHalfOpenBound / 4);
  }
}

namespace late {

// Late answers a test gives from its own thread: the handler leaves its
// Responder (and the request's context) here and returns.
struct Held {
  std::mutex mu;
  std::vector<std::pair<Responder, Context>> waiting;
  Event arrived;

  http::Handler MakeHandler(bool throw_after) {
    return [this, throw_after](ResponseWriter& w, Request& r) {
      if (r.path == "/now") return w.Write("now");
      Responder later = w.AnswerLater();
      if (!later) return w.Write("not offered");
      {
        std::lock_guard lock(mu);
        waiting.emplace_back(std::move(later), r.context);
      }
      arrived.Fire();
      if (throw_after) throw std::runtime_error("after taking the responder");
    };
  }
  std::pair<Responder, Context> Take() {
    arrived.Wait();
    std::lock_guard lock(mu);
    auto out = std::move(waiting.back());
    waiting.pop_back();
    arrived = Event();
    return out;
  }
};

ResponseWriter Answer(std::string body) {
  ResponseWriter w;
  w.WriteHeader(202);
  w.Write(std::move(body));
  return w;
}

}  // namespace late

TEST(ServerLateAnswers, GoOutFromAnyThreadOnTheIOThreadAndTheHandlerThreadPaths) {
  for (bool on_io_thread : {true, false}) {
    SCOPED_TRACE(on_io_thread ? "I/O thread" : "handler thread");
    late::Held held;
    Running server({.handler = held.MakeHandler(false), .plan = [on_io_thread](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .non_blocking = on_io_thread, .answers_later = true};
                    }});
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    // Small answers go out from the answering thread, large ones through
    // the I/O thread; each is followed by a request on the same connection.
    for (size_t size : {size_t{5}, size_t{300} << 10}) {
      ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto [responder, ctx] = held.Take();
      std::string body(size, 'x');
      std::thread([&, r = std::move(responder)]() mutable { EXPECT_TRUE(r.Send(late::Answer(body))); }).join();
      auto res = (*conn)->ReadResponse();
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->status, 202);
      EXPECT_EQ(res->body, body);
      auto next = (*conn)->RoundTrip("GET", "/now");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "now");
      // The answered request's context has ended.
      EXPECT_TRUE(Eventually([&] { return ctx.IsDone(); }));
    }
    if (on_io_thread) {
      EXPECT_EQ(server->handler_threads(), 0u);
    }
  }
}

// What an answer keeps while it goes out (a share of a byte budget) is let
// go once the answer is out, or with the connection, and not before: a
// large answer to a client that does not read yet keeps it. The answer's
// bytes are gone by then, also while the connection stays open for its
// next request: the budget counts them as gone.
TEST(ServerLateAnswers, WhatAnAnswerKeepsGoesOnceTheAnswerIsOutOrTheConnectionEnds) {
  struct Case {
    const char* name;
    size_t size;
    bool client_leaves;
  };
  for (const Case& c : {Case{"small, sent at once", 5, false}, Case{"large, read late", size_t{16} << 20, false},
                        Case{"large, the client leaves unread", size_t{16} << 20, true}}) {
    SCOPED_TRACE(c.name);
    late::Held held;
    Running server({.handler = held.MakeHandler(false), .plan = [](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .answers_later = true};
                    }});
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto [responder, ctx] = held.Take();
    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> watch = kept;
    const size_t heap_before = runtime::testing::HeapInUse();
    ResponseWriter w = late::Answer(std::string(c.size, 'x'));
    w.KeepWhileSending(std::move(kept));
    EXPECT_TRUE(responder.Send(std::move(w)));
    if (c.size > (1 << 20)) {
      // More than the sockets take: the answer is not out before the client reads.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(watch.expired()) << "let go before the answer went out";
    }
    if (c.client_leaves) {
      conn->reset();
    } else {
      auto res = (*conn)->ReadResponse();
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->body.size(), c.size);
    }
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
    if (c.size > (1 << 20)) {
      const size_t heap_after = runtime::testing::HeapInUse();
      EXPECT_LT(heap_after, heap_before + c.size / 2) << "the answer's bytes outlive what it kept";
    }
  }
}

TEST(ServerLateAnswers, ADroppedOrFailedAnswerIs500AndOnlyTheFirstAnswerCounts) {
  for (bool throw_after : {false, true}) {
    SCOPED_TRACE(throw_after ? "handler throws" : "responder dropped");
    late::Held held;
    Running server({.handler = held.MakeHandler(throw_after), .plan = [](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .non_blocking = true, .answers_later = true};
                    }});
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto [responder, ctx] = held.Take();
    if (!throw_after) responder = Responder();  // dropped: answers at once
    auto res = (*conn)->ReadResponse();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 500);
    // An answer after the first goes nowhere: the next request is answered
    // with its own answer.
    EXPECT_FALSE(responder.Send(late::Answer("second")));
    auto next = (*conn)->RoundTrip("GET", "/now");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "now");
  }
}

TEST(ServerLateAnswers, TheTimeOutsHoldAfterLongWaitsForAnAnswerOrForTheNextRequest) {
  // A held request has no deadline however long it waits, and the timer of
  // a connection that waits (for an answer, or idle for its next request)
  // waits long. After an answer the connection's time-outs still run: its
  // idle time, and the header time of a next request that comes slowly
  // (much shorter than the idle time the timer was waiting for).
  struct Case {
    const char* name;
    int held;  // requests answered late, each after a hold
    Duration idle;
    const char* after;  // sent after the last answer
  };
  const Case cases[] = {
      {"held, then idle", 2, 1s, ""},
      {"held, then a slow header", 2, 60s, "GET /now HTTP/1.1\r\nHo"},
      {"answered at once, idle, then a slow header", 0, 60s, "GET /now HTTP/1.1\r\nHo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    late::Held held;
    Running server({.handler = held.MakeHandler(false),
                    .read_header_timeout = 250ms,
                    .read_timeout = 250ms,
                    .idle_timeout = c.idle,
                    .plan = [](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .non_blocking = true, .answers_later = true};
                    }});
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    for (int i = 0; i < c.held; ++i) {
      ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto [responder, ctx] = held.Take();
      std::this_thread::sleep_for(1500ms);  // past the header and request time-outs
      EXPECT_FALSE(ctx.IsDone());
      std::thread([&, r = std::move(responder)]() mutable { EXPECT_TRUE(r.Send(late::Answer("held"))); }).join();
      auto res = (*conn)->ReadResponse();
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->body, "held");
    }
    if (c.held == 0) {
      auto res = (*conn)->RoundTrip("GET", "/now");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "now");
      std::this_thread::sleep_for(1s);  // idle, past a few ticks of the header time-out
    }
    if (*c.after != 0) {
      ASSERT_TRUE((*conn)->Send(c.after));
    }
    EXPECT_TRUE((*conn)->WaitClosed(10s));
    EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }));
  }
}

TEST(ServerLateAnswers, TheContextEndsWhenTheClientLeavesOrTheServerClosesAndLaterAnswersGoNowhere) {
  for (bool close_server : {false, true}) {
    SCOPED_TRACE(close_server ? "server closed" : "client left");
    late::Held held;
    Running server({.handler = held.MakeHandler(false), .plan = [](const Request&) {
                      return RequestPlan{.max_body_bytes = 100, .non_blocking = true, .answers_later = true};
                    }});
    auto conn = TestConnection::Dial(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto [responder, ctx] = held.Take();
    if (close_server) {
      server.Stop();
      EXPECT_TRUE(ctx.IsDone());
      EXPECT_TRUE((*conn)->WaitClosed(10s));
    } else {
      conn->reset();
      EXPECT_TRUE(Eventually([&] { return ctx.IsDone(); }));
    }
    // Given after its client or its server is gone: nothing is sent and
    // nothing is touched (the sanitizer watches); the connection of a
    // client that left ends with it.
    responder.Send(late::Answer("too late"));
    if (!close_server) {
      EXPECT_TRUE(Eventually([&] { return server->open_connections() == 0; }));
    }
  }
}

}  // namespace
}  // namespace vivodareze::http
