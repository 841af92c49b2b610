// Small requests through one transport against a loopback server: one caller
// at a time, and many callers at once over the shared pool.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/httpclient/testing/test_server.h"
#include "platform/httpclient/transport.h"

namespace vivodareze::httpclient {
namespace {

struct Fixture {
  std::unique_ptr<testing::TestServer> server;
  std::shared_ptr<Transport> transport;
  Fixture() {
    server = std::move(*testing::TestServer::Start(
        [](const testing::TestRequest&) { return testing::TestResponse{200, R"({"version":"1.0.0"})"}; }));
    transport = *Transport::New({});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_SmallRequests(benchmark::State& state) {
  Fixture& f = Shared();
  Request req;
  req.method = "GET";
  req.url = f.server->URL() + "/_api/version";
  req.headers = {{"X-Allow-Forward-To-Leader", "true"}};
  for (auto _ : state) {
    auto resp = f.transport->Do(Context::Background(), req);
    if (!resp || resp->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRequests)->UseRealTime();
BENCHMARK(BM_SmallRequests)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallRequests)->Threads(32)->UseRealTime();

void BM_SmallPostRequests(benchmark::State& state) {
  Fixture& f = Shared();
  Request req;
  req.method = "POST";
  req.url = f.server->URL() + "/_api/task";
  req.body = std::make_shared<const std::string>(R"({"id":"t1","data":{"type":"send-shard"}})");
  for (auto _ : state) {
    auto resp = f.transport->Do(Context::Background(), req);
    if (!resp || resp->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallPostRequests)->UseRealTime();
BENCHMARK(BM_SmallPostRequests)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vivodareze::httpclient

BENCHMARK_MAIN();
