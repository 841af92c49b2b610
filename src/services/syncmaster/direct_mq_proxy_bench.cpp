// The direct-queue proxy against the direct path, measured in the same run:
// a reader fetches one message of 1 KiB or 1 MiB and commits it, once
// straight from the worker's REST server and once through a master's REST
// server whose proxy passes both calls on to that worker. Both paths use the
// same REST client, the same worker and the same message; each iteration
// times one of each, so load on the machine hits both alike.
//
// Counters: "direct_us" and "proxy_us" (mean time of one fetch and commit),
// "vs_direct" (the proxy's time over the direct time) and "goal" (the most
// that ratio may be: 3 for 1 KiB, 2 for 1 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/rounds.h"
#include "client/client_master_api.h"
#include "client/client_rest.h"
#include "client/client_worker_api.h"
#include "services/server/context.h"
#include "services/server/server.h"
#include "services/server/unimplemented_api.h"
#include "services/syncmaster/direct_mq_proxy.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/log_capture.h"
#include "services/syncmaster/testing/proxy_masters.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr const char* kChannel = "bench-channel";
constexpr const char* kToken = "bench-reader-token";

// A worker that holds one message on the channel, of the size last set,
// and takes every commit.
class BenchWorker : public server::UnimplementedWorkerAPI {
 public:
  void SetMessageSize(size_t size) {
    message_ = std::make_shared<const std::string>("\"" + std::string(size - 2, 'm') + "\"");
  }
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context&, const std::string&) override {
    return std::vector<server::DirectMQMessage>{{.Offset = 41, .Message = message_}};
  }
  Result<void> CommitDirectMQMessage(const Context&, const std::string&, int64_t) override { return Ok(); }
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    return channel == kChannel && token == kToken;
  }

 private:
  std::shared_ptr<const std::string> message_;
};

// A master whose direct-queue routes are served by the proxy, as the sync
// master's are: a fetch is held and the worker's answer passed on as it came.
class ProxyingMaster : public server::UnimplementedMasterAPI {
 public:
  explicit ProxyingMaster(directMQProxyService& proxy) : proxy_(proxy) {}
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channel) override {
    return proxy_.GetDirectMQMessages(ctx, channel);
  }
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channel, server::DirectMQAnswerDone done) override {
    proxy_.HoldDirectMQAnswer(ctx, channel, std::move(done));
  }
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) override {
    return proxy_.CommitDirectMQMessage(ctx, channel, offset);
  }

 private:
  directMQProxyService& proxy_;
};

// A REST server of the given role on a loopback port, served by a thread.
class Served {
 public:
  Served(client::Role role, server::ServerDependencies deps) : cc_(WithCancel(Context::Background())) {
    server::ServerConfig config;
    config.DisableTLS = true;
    config.Address = "127.0.0.1:0";
    config.Role = role;
    config.JWTSecret = "master-secret";
    deps.LogService = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
    server_ = std::make_shared<server::Server>(config, deps);
    thread_ = std::thread([this] { (void)server_->Run(cc_.ctx); });
    server_->Listening().Wait();
    endpoint_ = "http://" + server_->ListenAddress();
  }
  ~Served() {
    cc_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  CancelContext cc_;
  std::shared_ptr<server::Server> server_;
  std::thread thread_;
  std::string endpoint_;
};

struct Bed {
  std::shared_ptr<BenchWorker> worker = std::make_shared<BenchWorker>();
  std::unique_ptr<Served> workerServer;
  std::unique_ptr<testing::FakeWorker> masters;
  std::unique_ptr<testing::ProxyMasters> proxyMasters;
  std::shared_ptr<logging::Service> logs =
      testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  directMQProxyService proxy;
  std::unique_ptr<Served> masterServer;
  std::shared_ptr<client::API> direct, proxied;
  bool ok = false;

  Bed() {
    workerServer = std::make_unique<Served>(client::RoleWorker, server::ServerDependencies{.Worker = worker});
    auto started = testing::FakeWorker::Start();
    if (!started) return;
    masters = std::move(*started);
    masters->Record(false);
    masters->Answer("GET", std::string("/_api/task/channel/") + kChannel, 200,
                    testing::TaskOnWorkerJSON(kChannel, "w1"));
    masters->Answer("GET", "/_api/worker/w1", 200, testing::WorkerRegistrationJSON("w1", workerServer->endpoint()));
    proxyMasters = std::make_unique<testing::ProxyMasters>(masters->Endpoint());
    client::ClientCache unused;
    if (!proxy.Initialize(*logs, unused, *proxyMasters)) return;
    masterServer = std::make_unique<Served>(
        client::RoleMaster, server::ServerDependencies{.Master = std::make_shared<ProxyingMaster>(proxy)});
    auto d = client::NewVivodaRezeClient({workerServer->endpoint()}, true, true, {.BearerToken = kToken}, nullptr);
    auto p = client::NewVivodaRezeClient({masterServer->endpoint()}, true, true, {.BearerToken = kToken}, nullptr);
    if (!d || !p) return;
    direct = *d;
    proxied = *p;
    ok = true;
  }

  static Bed& Get() {
    static Bed bed;
    return bed;
  }
};

// One fetch of the channel's message and its commit; false on any failure.
template <class API>
bool FetchAndCommit(API& api, size_t size) {
  const Context ctx = Context::Background();
  auto got = api.GetDirectMQMessages(ctx, kChannel);
  if (!got || got->size() != 1 || got->front().Message.text.size() != size) return false;
  return static_cast<bool>(api.CommitDirectMQMessage(ctx, kChannel, got->front().Offset));
}

void BM_ProxyFetchCommit(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.ok) {
    state.SkipWithError("the bed did not start");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  bed.worker->SetMessageSize(size);
  // The first call through the proxy looks the channel's worker up.
  if (!FetchAndCommit(bed.proxied->Master(), size) || !FetchAndCommit(bed.direct->Worker(), size)) {
    state.SkipWithError("a warm-up call failed");
    return;
  }
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!FetchAndCommit(bed.direct->Worker(), size)) state.SkipWithError("a direct call failed");
    direct += bench::SecondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!FetchAndCommit(bed.proxied->Master(), size)) state.SkipWithError("a proxied call failed");
    proxied += bench::SecondsSince(start);
  }
  const auto n = static_cast<double>(state.iterations());
  if (n == 0 || direct == 0) return;
  state.counters["direct_us"] = direct / n * 1e6;
  state.counters["proxy_us"] = proxied / n * 1e6;
  state.counters["vs_direct"] = proxied / direct;
  state.counters["goal"] = size >= (1 << 20) ? 2 : 3;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}
BENCHMARK(BM_ProxyFetchCommit)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace vivodareze::services::syncmaster

BENCHMARK_MAIN();
