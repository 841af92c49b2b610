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
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/echo_servers.h"
#include "bench/loopback.h"
#include "bench/raw_http.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/cpus.h"
#include "services/server/server.h"

namespace vivodareze::services::server {
namespace {

constexpr size_t kLargeBody = 1 << 20;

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
// the 64 (see EpollEchoServerFor for why), and a plain HTTP server whose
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

const std::string kVersionRequest = bench::RawHTTPRequest("GET", "/_api/version");

void RoundTrips(benchmark::State& state, uint16_t port, const std::string& request) {
  bench::RawHTTPClient client(port);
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
  RoundTrips(state, BenchServers::Get().pool_port(), bench::RawHTTPRequest("GET", "/version"));
}
BENCHMARK(BM_JSONRouteOnHandlerThread)->Threads(1)->UseRealTime();

void BM_LargeBodiesKeepAlive(benchmark::State& state) {
  const std::string request = bench::RawHTTPRequest("PUT", "/echo", std::string(kLargeBody, 'x'));
  RoundTrips(state, BenchServers::Get().pool_port(), request);
  // Bytes carried: the request body there and the answer body back.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kLargeBody));
}
BENCHMARK(BM_LargeBodiesKeepAlive)->UseRealTime();

void Echoes(benchmark::State& state, size_t size) {
  bench::EchoPeer peer(size);
  int fd = bench::DialLoopback(peer.port());
  std::string buf(size, 'x');
  for (auto _ : state) {
    if (fd < 0 || !bench::SendAll(fd, buf.data(), size) || !bench::RecvAll(fd, buf.data(), size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  if (fd >= 0) ::close(fd);
}

// The single connection and the 64 each get servers of their own, here and
// for the REST server. A loop thread that has just served 64 connections
// woke 64 different threads, and the kernel's scheduler then stops moving
// it next to the one it serves (each wake-up crosses CPUs) for a while;
// on a loaded virtual machine that made single-connection round trips of
// such a server (this echo server as much as the REST server) 5 to 20
// times slower for seconds, while a fresh echo thread was not affected.
bench::EpollEchoServer& EpollEchoServerFor(int connections) {
  // As many loops as the HTTP server has I/O threads by default.
  static const size_t loops = std::clamp<size_t>(UsableCPUs(), 2, 16);
  static bench::EpollEchoServer one(loops), many(loops);
  return connections == 1 ? one : many;
}

// One byte there and back over a loopback TCP connection.
void BM_LoopbackTCPPingPong(benchmark::State& state) {
  Echoes(state, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackTCPPingPong)->Threads(1)->Threads(64)->MeasureProcessCPUTime()->UseRealTime();

// The same over connections to the epoll echo server.
void BM_LoopbackTCPPingPongEpoll(benchmark::State& state) {
  int fd = bench::DialLoopback(EpollEchoServerFor(state.threads()).port());
  char byte = 'x';
  for (auto _ : state) {
    if (fd < 0 || !bench::SendAll(fd, &byte, 1) || !bench::RecvAll(fd, &byte, 1)) {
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

// Each HTTP figure as a share of its TCP reference: the median of the
// rounds' ratios (the k-th repetition of every benchmark runs in the k-th
// round, so a ratio of one round compares figures taken a few seconds
// apart) and their range.
void PrintRatios(const bench::RatioReporter& reporter) {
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
              EpollEchoServerFor(64).loops());
  for (const auto& r : ratios) {
    if (auto v = reporter.RoundRatios("items_per_second", r.http, r.tcp)) {
      std::printf("%s\n", bench::PercentLine(r.what, *v, r.goal).c_str());
    }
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
    if (auto v = reporter.RoundRatios("cpu_per_iteration", c.tcp, c.http)) {
      std::printf("%s\n", bench::PercentLine(c.what, *v).c_str());
    }
  }
}

}  // namespace
}  // namespace vivodareze::services::server

int main(int argc, char** argv) {
  // The HTTP figures and their TCP references alternate in random order,
  // several times each, so that a busy moment of the machine does not fall
  // on one side of a ratio only.
  vivodareze::bench::RatioReporter reporter;
  return vivodareze::bench::RunInRounds(argc, argv, {.repetitions = 9, .min_time = 0.2}, reporter,
                                        [&] { vivodareze::services::server::PrintRatios(reporter); });
}
