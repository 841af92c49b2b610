// Requests per second of a trivial JSON route ("/_api/version" of a
// standalone server: router, request context and log, JSON answer) over one
// and over 64 keep-alive connections, next to the loopback round-trip time
// of a plain TCP ping-pong. Each client thread holds one connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/http/testing/test_client.h"
#include "services/server/server.h"

namespace vivodareze::server {
namespace {

class BenchServer {
 public:
  static BenchServer& Get() {
    static BenchServer server;
    return server;
  }
  uint16_t port() const { return port_; }

  ~BenchServer() {
    cc_.cancel();
    if (run_.joinable()) run_.join();
  }

 private:
  BenchServer() : cc_(WithCancel(Context::Background())) {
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

  CancelContext cc_;
  std::shared_ptr<Server> server_;
  std::thread run_;
  uint16_t port_ = 0;
};

void BM_JSONRouteKeepAlive(benchmark::State& state) {
  uint16_t port = BenchServer::Get().port();
  auto conn = http::testing::TestConnection::Dial(port);
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto res = (*conn)->RoundTrip("GET", "/_api/version");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONRouteKeepAlive)->Threads(1)->Threads(64)->UseRealTime();

// One byte there and back over a loopback TCP connection.
void BM_LoopbackTCPPingPong(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b;
    while (::recv(fd, &b, 1, 0) == 1) ::send(fd, &b, 1, MSG_NOSIGNAL);
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char b = 'x';
  for (auto _ : state) {
    ::send(fd, &b, 1, MSG_NOSIGNAL);
    if (::recv(fd, &b, 1, 0) != 1) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(fd);
  echo.join();
  ::close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackTCPPingPong)->UseRealTime();

}  // namespace
}  // namespace vivodareze::server

BENCHMARK_MAIN();
