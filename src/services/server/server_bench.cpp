// The REST server next to plain loopback TCP, measured in the same run:
//
// - small JSON requests ("/_api/version" of a standalone server: router,
//   request context and log, JSON answer) over 1 and over 64 keep-alive
//   connections, next to 1 and 64 concurrent one-byte TCP ping-pongs. The
//   64 ping-pongs are measured twice: against an epoll echo server with as
//   many loop threads as the HTTP server has I/O threads (the same shape as
//   the server, and the reference of the goal), and against one blocking
//   echo thread per connection (shown for comparison: on a loaded machine
//   64 threads get a larger share of the CPU than a few loops do, so that
//   ratio measures the scheduler as much as the server);
// - the same small request on a route whose handler runs on a handler
//   thread (any route that may block), over 1 connection;
// - 1 MiB request and 1 MiB answer bodies on one connection, next to 1 MiB
//   sent and echoed back over one loopback TCP connection.
//
// After the table it prints each HTTP figure as a share of its TCP
// reference: the median of the ratios of each round of the interleaved
// repetitions, and their range. Each client thread holds one connection and speaks through a
// minimal client (one prepared request, the answer read by its length), so
// that the figures are the server's and not a test client's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include "platform/runtime/cpus.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <optional>
#include <vector>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/server/server.h"

namespace vivodareze::services::server {
namespace {

constexpr size_t kLargeBody = 1 << 20;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One keep-alive connection that sends a prepared request and reads the
// answer's head and then as many body bytes as its Content-Length says.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(Connect(port)), buf_(65536, '\0') {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The status of the answer, 0 on failure.
  int RoundTrip(const std::string& request) {
    if (!SendAll(fd_, request.data(), request.size())) return 0;
    size_t have = 0;
    const char* end = nullptr;
    while (end == nullptr) {
      ssize_t r = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (r <= 0) return 0;
      have += static_cast<size_t>(r);
      end = static_cast<const char*>(memmem(buf_.data(), have, "\r\n\r\n", 4));
    }
    size_t head = static_cast<size_t>(end - buf_.data()) + 4;
    const char* cl = static_cast<const char*>(memmem(buf_.data(), head, "Content-Length: ", 16));
    size_t length = cl == nullptr ? 0 : std::strtoul(cl + 16, nullptr, 10);
    if (head + length > buf_.size()) buf_.resize(head + length);
    if (have < head + length && !RecvAll(fd_, buf_.data() + have, head + length - have)) return 0;
    return std::atoi(buf_.data() + 9);
  }

 private:
  int fd_;
  std::string buf_;
};

// A standalone REST server served by a thread of its own.
class RestServer {
 public:
  RestServer() : cc_(WithCancel(Context::Background())) {
    ServerConfig config;
    config.Address = "127.0.0.1:0";
    config.Standalone = true;
    config.ProjectVersion = "1.0.0";
    config.ProjectBuild = "bench";
    server_ = NewServer(config, {});
    run_ = std::thread([this] { (void)server_->Run(cc_.ctx); });
    server_->Listening().Wait();
    std::string addr = server_->ListenAddress();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~RestServer() {
    cc_.cancel();
    if (run_.joinable()) run_.join();
  }
  uint16_t port() const { return port_; }

 private:
  CancelContext cc_;
  std::shared_ptr<Server> server_;
  std::thread run_;
  uint16_t port_ = 0;
};

// Two standalone REST servers, one for the single connection and one for
// the 64 (see EpollEchoServer for why), and a plain HTTP server whose
// routes run their handlers on handler threads.
class BenchServers {
 public:
  static BenchServers& Get() {
    static BenchServers servers;
    return servers;
  }
  uint16_t rest_port(int connections) const { return connections == 1 ? one_.port() : many_.port(); }
  uint16_t pool_port() const { return static_cast<uint16_t>(pool_->port()); }

  ~BenchServers() {
    pool_->Close();
    if (pool_thread_.joinable()) pool_thread_.join();
  }

 private:
  BenchServers() {
    (void)router_.Handle(
        "GET", "/version",
        [](http::ResponseWriter& w, http::Request&, const http::Params&) {
          w.header().Set("Content-Type", "application/json");
          w.Write("{\"version\":\"1.0.0\",\"build\":\"bench\"}\n");
        },
        http::RouteOptions{.max_body_bytes = 0});
    (void)router_.Handle(
        "PUT", "/echo",
        [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
          w.header().Set("Content-Type", "application/octet-stream");
          w.Write(std::move(r.body));
        },
        http::RouteOptions{.max_body_bytes = 2 * kLargeBody});
    http::ServerOptions options{.address = "127.0.0.1:0"};
    router_.Install(options);
    pool_ = std::move(*http::Server::Listen(std::move(options)));
    pool_thread_ = std::thread([this] { (void)pool_->Serve(); });
  }

  RestServer one_;
  RestServer many_;
  http::Router router_;
  std::unique_ptr<http::Server> pool_;
  std::thread pool_thread_;
};

const std::string kVersionRequest = "GET /_api/version HTTP/1.1\r\nHost: bench\r\n\r\n";

void RoundTrips(benchmark::State& state, uint16_t port, const std::string& request) {
  RawClient client(port);
  if (!client.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (client.RoundTrip(request) != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JSONRouteKeepAlive(benchmark::State& state) {
  RoundTrips(state, BenchServers::Get().rest_port(state.threads()), kVersionRequest);
}
BENCHMARK(BM_JSONRouteKeepAlive)->Threads(1)->Threads(64)->MeasureProcessCPUTime()->UseRealTime();

void BM_JSONRouteOnHandlerThread(benchmark::State& state) {
  RoundTrips(state, BenchServers::Get().pool_port(), "GET /version HTTP/1.1\r\nHost: bench\r\n\r\n");
}
BENCHMARK(BM_JSONRouteOnHandlerThread)->Threads(1)->UseRealTime();

void BM_LargeBodiesKeepAlive(benchmark::State& state) {
  std::string request = "PUT /echo HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(kLargeBody) +
                        "\r\n\r\n" + std::string(kLargeBody, 'x');
  RoundTrips(state, BenchServers::Get().pool_port(), request);
  // Bytes carried: the request body there and the answer body back.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kLargeBody));
}
BENCHMARK(BM_LargeBodiesKeepAlive)->UseRealTime();

// A loopback TCP peer that answers every `size` bytes it receives with the
// same bytes; each benchmark thread has its own.
class EchoPeer {
 public:
  explicit EchoPeer(size_t size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, size] {
      int fd = ::accept(listener_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf(size, '\0');
      while (RecvAll(fd, buf.data(), size) && SendAll(fd, buf.data(), size)) {
      }
      ::close(fd);
    });
  }
  ~EchoPeer() {
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void Echoes(benchmark::State& state, size_t size) {
  EchoPeer peer(size);
  int fd = Connect(peer.port());
  std::string buf(size, 'x');
  for (auto _ : state) {
    if (!SendAll(fd, buf.data(), size) || !RecvAll(fd, buf.data(), size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(fd);
}

// A loopback TCP echo server built like an event-driven server: a few
// threads, each with its own epoll set, the connections handed to them in
// turn at accept; every readable connection is read once and what arrived
// is sent back at once.
//
// The single connection and the 64 each get servers of their own, here and
// for the REST server. A loop thread that has just served 64 connections
// woke 64 different threads, and the kernel's scheduler then stops moving
// it next to the one it serves (each wake-up crosses CPUs) for a while;
// on a loaded virtual machine that made single-connection round trips of
// such a server (this echo server as much as the REST server) 5 to 20
// times slower for seconds, while a fresh echo thread was not affected.
class EpollEchoServer {
 public:
  static EpollEchoServer& Get(int connections) {
    // As many loops as the HTTP server has I/O threads by default.
    static const size_t loops = std::clamp<size_t>(UsableCPUs(), 2, 16);
    static EpollEchoServer one(loops), many(loops);
    return connections == 1 ? one : many;
  }
  uint16_t port() const { return port_; }
  size_t loops() const { return loops_.size(); }

  ~EpollEchoServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& loop : loops_) loop.thread.join();
    for (auto& loop : loops_) ::close(loop.epoll);
    ::close(listener_);
    ::close(stop_);
  }

 private:
  struct Loop {
    int epoll = -1;
    std::thread thread;
  };

  explicit EpollEchoServer(size_t n) : loops_(n) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 256);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_NONBLOCK);
    for (auto& loop : loops_) {
      loop.epoll = ::epoll_create1(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = stop_;
      ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, stop_, &ev);
      loop.thread = std::thread([epoll = loop.epoll, stop = stop_] { Run(epoll, stop); });
    }
    acceptor_ = std::thread([this] {
      for (size_t next = 0;; ++next) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(loops_[next % loops_.size()].epoll, EPOLL_CTL_ADD, fd, &ev);
      }
    });
  }

  static void Run(int epoll, int stop) {
    std::vector<char> buf(256 << 10);
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop) return;
        ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(r))) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
        }
      }
    }
  }

  std::vector<Loop> loops_;
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

// One byte there and back over a loopback TCP connection.
void BM_LoopbackTCPPingPong(benchmark::State& state) {
  Echoes(state, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackTCPPingPong)->Threads(1)->Threads(64)->MeasureProcessCPUTime()->UseRealTime();

// The same over connections to the epoll echo server.
void BM_LoopbackTCPPingPongEpoll(benchmark::State& state) {
  int fd = Connect(EpollEchoServer::Get(state.threads()).port());
  char byte = 'x';
  for (auto _ : state) {
    if (fd < 0 || !SendAll(fd, &byte, 1) || !RecvAll(fd, &byte, 1)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackTCPPingPongEpoll)->Threads(1)->Threads(64)->MeasureProcessCPUTime()->UseRealTime();

// 1 MiB there and 1 MiB back over a loopback TCP connection.
void BM_LoopbackTCPLargeEcho(benchmark::State& state) {
  Echoes(state, kLargeBody);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kLargeBody));
}
BENCHMARK(BM_LoopbackTCPLargeEcho)->UseRealTime();

// Shows the table as usual and keeps each run's rates for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) samples_[run.run_name.str()].push_back(items->second.value);
      // What one request cost the whole process in CPU (client and server).
      if (run.iterations > 0) cpu_[run.run_name.str()].push_back(run.cpu_accumulated_time / run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The HTTP figure as a share of its reference, round by round: with
  // random interleaving, the k-th repetition of every benchmark runs in
  // the k-th round, so a ratio of one round compares figures taken a few
  // seconds apart. Sorted.
  static std::vector<double> RoundRatios(const std::map<std::string, std::vector<double>>& samples,
                                         const std::string& http, const std::string& tcp) {
    auto h = samples.find(http), t = samples.find(tcp);
    std::vector<double> out;
    if (h == samples.end() || t == samples.end()) return out;
    for (size_t k = 0; k < std::min(h->second.size(), t->second.size()); ++k) {
      if (t->second[k] > 0) out.push_back(h->second[k] / t->second[k]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void PrintRatios() const {
    struct Ratio {
      const char* what;
      const char* http;
      const char* tcp;
      double goal;
    } ratios[] = {
        {"small JSON requests, 1 connection / loopback ping-pong", "BM_JSONRouteKeepAlive/process_time/real_time/threads:1",
         "BM_LoopbackTCPPingPong/process_time/real_time/threads:1", 0.60},
        {"small JSON requests, 1 connection / ping-pong (epoll echo)", "BM_JSONRouteKeepAlive/process_time/real_time/threads:1",
         "BM_LoopbackTCPPingPongEpoll/process_time/real_time/threads:1", 0.0},
        {"small JSON requests, 64 connections / 64 ping-pongs (epoll echo)",
         "BM_JSONRouteKeepAlive/process_time/real_time/threads:64", "BM_LoopbackTCPPingPongEpoll/process_time/real_time/threads:64", 0.80},
        {"small JSON requests, 64 connections / 64 ping-pongs (64 echo threads)",
         "BM_JSONRouteKeepAlive/process_time/real_time/threads:64", "BM_LoopbackTCPPingPong/process_time/real_time/threads:64", 0.0},
        {"same on a handler-thread route, 1 connection / ping-pong", "BM_JSONRouteOnHandlerThread/real_time/threads:1",
         "BM_LoopbackTCPPingPong/process_time/real_time/threads:1", 0.0},
        {"1 MiB request and answer bodies / loopback TCP throughput", "BM_LargeBodiesKeepAlive/real_time",
         "BM_LoopbackTCPLargeEcho/real_time", 0.50},
    };
    std::printf("\nHTTP server against loopback TCP, measured in this run (median of the rounds' ratios;\n"
                "the epoll echo server has %zu loop threads, as many as the HTTP server has I/O threads):\n",
                EpollEchoServer::Get(64).loops());
    for (const auto& r : ratios) {
      auto v = RoundRatios(samples_, r.http, r.tcp);
      if (v.empty()) continue;
      std::string line = fmt::format("  {:<72} {:5.1f} % (rounds {:.0f}-{:.0f} %)", r.what, v[v.size() / 2] * 100,
                                     v.front() * 100, v.back() * 100);
      if (r.goal > 0) line += fmt::format(" goal >= {:.0f} %", r.goal * 100);
      std::printf("%s\n", line.c_str());
    }
    // The throughput of 64 connections depends on how much of the loaded
    // machine the kernel gives these threads; the CPU that a request costs
    // depends much less on it. Reference CPU per request / HTTP CPU per
    // request, for the whole process (the clients are the same code).
    std::printf("\nCPU per request of the whole process (clients included), reference / HTTP:\n");
    struct Cost {
      const char* what;
      const char* http;
      const char* tcp;
    } costs[] = {
        {"small JSON requests, 1 connection / loopback ping-pong",
         "BM_JSONRouteKeepAlive/process_time/real_time/threads:1", "BM_LoopbackTCPPingPong/process_time/real_time/threads:1"},
        {"small JSON requests, 64 connections / 64 ping-pongs (epoll echo)",
         "BM_JSONRouteKeepAlive/process_time/real_time/threads:64",
         "BM_LoopbackTCPPingPongEpoll/process_time/real_time/threads:64"},
    };
    for (const auto& c : costs) {
      auto v = RoundRatios(cpu_, c.tcp, c.http);
      if (v.empty()) continue;
      std::printf("  %-72s %5.1f %% (rounds %.0f-%.0f %%)\n", c.what, v[v.size() / 2] * 100, v.front() * 100,
                  v.back() * 100);
    }
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace
}  // namespace vivodareze::services::server

int main(int argc, char** argv) {
  // The HTTP figures and their TCP references alternate in random order,
  // several times each, so that a busy moment of the machine does not fall
  // on one side of a ratio only; flags given on the command line win.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true",
              min_time = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), min_time.data()});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vivodareze::services::server::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
