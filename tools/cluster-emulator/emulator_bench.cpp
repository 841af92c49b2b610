// Agency writes per second (one key set per transaction) and poll round
// trips, next to the plain "/_api/version" route of the same emulated
// server as the reference: each figure's ratio to it says how much the
// agency adds to the server's own cost. One keep-alive connection per
// client thread.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include "cluster-emulator/cluster.h"
#include "pkg/jwt/jwt.h"
#include "platform/http/testing/test_client.h"

namespace vivodareze::emulator {
namespace {

class BenchCluster {
 public:
  static BenchCluster& Get() {
    static BenchCluster c;
    return c;
  }
  uint16_t leader_port() const { return leader_port_; }
  Cluster& cluster() { return *cluster_; }
  const std::string& token() const { return token_; }

 private:
  BenchCluster() {
    EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 1;
    o.agency.log_keep = 10000;
    cluster_ = std::move(*Cluster::Start(o));
    std::string url = cluster_->server(cluster_->agency_leader())->url;
    leader_port_ = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    token_ = *jwt::CreateSorveldJwtAuthorizationHeader(cluster_->jwt_secret());
  }
  std::unique_ptr<Cluster> cluster_;
  uint16_t leader_port_ = 0;
  std::string token_;
};

// Requests per second of one client thread on the reference route, by the
// number of threads of the run.
std::mutex reference_mu;
std::map<int, double> reference_rate;

void Run(benchmark::State& state, const char* method, auto target, std::string body, bool is_reference = false) {
  auto& c = BenchCluster::Get();
  auto conn = http::testing::TestConnection::Dial(c.leader_port());
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  http::testing::HeaderList headers = {{"Authorization", c.token()}, {"Content-Type", "application/json"}};
  int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto res = (*conn)->RoundTrip(method, target(i++), headers, body);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  std::lock_guard lock(reference_mu);
  if (is_reference) {
    reference_rate[state.threads()] = rate;
  } else if (reference_rate.contains(state.threads()) && reference_rate[state.threads()] > 0) {
    state.counters["x_version_route"] =
        benchmark::Counter(rate / reference_rate[state.threads()], benchmark::Counter::kAvgThreads);
  }
}

void BM_Reference_VersionRoute(benchmark::State& state) {
  Run(state, "GET", [](int64_t) { return std::string("/_api/version"); }, "", true);
}
BENCHMARK(BM_Reference_VersionRoute)->Threads(1)->Threads(8)->UseRealTime();

void BM_AgencyWriteSingleKeySet(benchmark::State& state) {
  Run(state, "POST", [](int64_t) { return std::string("/_api/agency/write"); },
      R"([[{"/sorveldb/vivodareze/bench":{"op":"set","new":{"endpoint":"http://127.0.0.1:1"}}}]])");
}
BENCHMARK(BM_AgencyWriteSingleKeySet)->Threads(1)->Threads(8)->UseRealTime();

// A poll from the newest index: the answer is a log of one entry.
void BM_AgencyPollNewest(benchmark::State& state) {
  std::string target = "/_api/agency/poll?index=" + std::to_string(BenchCluster::Get().cluster().agency().commit_index());
  Run(state, "GET", [&](int64_t) { return target; }, "");
}
BENCHMARK(BM_AgencyPollNewest)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace vivodareze::emulator

BENCHMARK_MAIN();
