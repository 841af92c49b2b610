// Agency writes per second (one key set per transaction) and poll round
// trips, next to the plain "/_api/version" route of the same emulated
// server as the reference: each figure's ratio to it says how much the
// agency adds to the server's own cost. One keep-alive connection per
// client thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
    for (const auto& info : cluster_->servers()) {
      if (info.role == Role::kCoordinator) coordinator_port_ = PortOf(info.url);
      if (info.role == Role::kDBServer) dbserver_port_ = PortOf(info.url);
    }
  }
  static uint16_t PortOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

 public:
  uint16_t coordinator_port() const { return coordinator_port_; }
  uint16_t dbserver_port() const { return dbserver_port_; }

 private:
  uint16_t coordinator_port_ = 0;
  uint16_t dbserver_port_ = 0;
  std::unique_ptr<Cluster> cluster_;
  uint16_t leader_port_ = 0;
  std::string token_;
};

// Requests per second of one client thread on the reference route, by the
// number of threads of the run.
std::mutex reference_mu;
std::map<int, double> reference_rate;

void Run(benchmark::State& state, const char* method, auto target, std::string body, bool is_reference = false,
         uint16_t port = 0, int64_t items_per_request = 1) {
  auto& c = BenchCluster::Get();
  auto conn = http::testing::TestConnection::Dial(port != 0 ? port : c.leader_port());
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  http::testing::HeaderList headers = {{"Authorization", c.token()}, {"Content-Type", "application/json"}};
  int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto res = (*conn)->RoundTrip(method, target(i++), headers, body);
    if (!res || res->status >= 300) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations() * items_per_request);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = seconds > 0 ? static_cast<double>(state.iterations() * items_per_request) / seconds : 0;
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

// ---- the data path ----

std::string Documents(int first, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    out += (i ? "," : "") + std::string(R"({"_key":"k)") + std::to_string(first + i) +
           R"(","value":12345,"text":"0123456789012345678901234567890123456789012345678901234567890123"})";
  }
  return out + "]";
}

// The bench collection ("bench", one shard on the one DB server) holding
// 100,000 documents, and a key exchange over it.
struct DataFixture {
  std::string shard;
  std::string keys_id;
  uint64_t first_tick = 0;

  static DataFixture& Get() {
    static DataFixture f;
    return f;
  }

 private:
  DataFixture() {
    auto& c = BenchCluster::Get();
    http::testing::HeaderList headers = {{"Authorization", c.token()}};
    auto conn = *http::testing::TestConnection::Dial(c.coordinator_port());
    (void)conn->RoundTrip("POST", "/_db/_system/_api/collection", headers, R"({"name":"bench","numberOfShards":1})");
    shard = c.cluster().data().ShardsOf("_system", "bench")[0];
    std::string server = c.cluster().data().GetShard(shard)->servers[0];
    first_tick = c.cluster().data().CurrentTick(server);
    for (int i = 0; i < 100; ++i) (void)conn->RoundTrip("POST", "/_db/_system/_api/document/bench", headers, Documents(i * 1000, 1000));
    auto db = *http::testing::TestConnection::Dial(c.dbserver_port());
    auto batch = db->RoundTrip("POST", "/_db/_system/_api/replication/batch?serverId=1", headers, R"({"ttl":3600})");
    std::string batch_id = batch->body.substr(7, batch->body.find('"', 7) - 7);
    auto keys = db->RoundTrip("POST", "/_db/_system/_api/replication/keys?collection=" + shard + "&batchId=" + batch_id, headers);
    keys_id = keys->body.substr(7, keys->body.find('"', 7) - 7);
  }
};

// Documents written per second through a coordinator's bulk route, 1,000
// per request (replacing the same 100,000 keys round after round).
void BM_BulkWriteDocuments(benchmark::State& state) {
  DataFixture::Get();
  std::vector<std::string> bodies;
  for (int i = 0; i < 100; ++i) bodies.push_back(Documents(i * 1000, 1000));
  auto& c = BenchCluster::Get();
  static std::atomic<int> round{0};
  Run(state, "POST", [](int64_t) { return std::string("/_db/_system/_api/document/bench?overwrite=true"); },
      bodies[round++ % bodies.size()], false, c.coordinator_port(), 1000);
}
BENCHMARK(BM_BulkWriteDocuments)->Threads(1)->Threads(8)->UseRealTime();

// Key chunks per second: 20 chunks of 5,000 keys per request.
void BM_KeyChunks(benchmark::State& state) {
  auto& f = DataFixture::Get();
  std::string target = "/_db/_system/_api/replication/keys/" + f.keys_id + "?chunkSize=5000";
  Run(state, "GET", [&](int64_t) { return target; }, "", false, BenchCluster::Get().dbserver_port(), 20);
}
BENCHMARK(BM_KeyChunks)->Threads(1)->UseRealTime();

// WAL events tailed per second: a chunk of up to 1 MiB from an old tick.
void BM_WalTail(benchmark::State& state) {
  auto& f = DataFixture::Get();
  auto& c = BenchCluster::Get();
  auto conn = *http::testing::TestConnection::Dial(c.dbserver_port());
  std::string target = "/_db/_system/_api/wal/tail?serverId=1&chunkSize=1048576&from=" + std::to_string(f.first_tick);
  auto probe = conn->RoundTrip("GET", target, {{"Authorization", c.token()}});
  int64_t events = probe ? static_cast<int64_t>(std::count(probe->body.begin(), probe->body.end(), '\n')) : 1;
  Run(state, "GET", [&](int64_t) { return target; }, "", false, c.dbserver_port(), events);
}
BENCHMARK(BM_WalTail)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace vivodareze::emulator

BENCHMARK_MAIN();
