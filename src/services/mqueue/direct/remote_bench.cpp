// Messages through the remote queue over loopback HTTP: a holder serves a
// local queue on the REST server, a remote queue subscribes and each message
// is taken with Next and committed, as a reading task does. Next to it, in the
// same run: the raw throughput of the HTTP client fetching bodies of the same
// size from the same server ("vs_http_raw"), and the local queue's own round
// trip (BM_QueueRoundTrip in local_bench.cpp).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/httpclient/transport.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/remote.h"
#include "services/mqueue/direct/testing/loopback_holder.h"

namespace vivodareze::services::mqueue::direct {
namespace {

struct RemoteFixture {
  std::shared_ptr<DirectLocalMQ> local;
  std::unique_ptr<testing::LoopbackHolder> holder;
  std::shared_ptr<client::ClientCache> cache = std::make_shared<client::ClientCache>();
  std::shared_ptr<DirectMQRemote> remote;
  std::shared_ptr<httpclient::Transport> transport;

  RemoteFixture() {
    local = *NewDirectMessageQueueLocal(MemoryConfig{33'554'432, 50}, nullptr);
    holder = std::move(*testing::LoopbackHolder::Start(local));
    Config config;
    config.MasterEndpoint = client::ExternalEndpoints(client::Endpoint{holder->URL()});
    config.Authentication.Client.ClientToken = holder->options().master_token;
    remote = *NewDirectMessageQueueRemote(Context::Background(), nullptr, cache, config);
    transport = *httpclient::Transport::New({});
  }
};

RemoteFixture& Shared() {
  static RemoteFixture f;
  return f;
}

// Seconds the HTTP client takes to fetch `count` bodies of `size` bytes.
double RawHTTPSeconds(RemoteFixture& f, size_t size, int64_t count) {
  httpclient::Request req;
  req.url = f.holder->URL() + "/_test/bytes/" + std::to_string(size);
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) {
    auto r = f.transport->Do(Context::Background(), req);
    if (!r || r->body.size() != size) return 0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: message size; 1 to commit every message, 0 to commit only the
// last of each batch (which frees the whole batch).
void BM_RemoteQueue(benchmark::State& state) {
  RemoteFixture& f = Shared();
  const size_t size = static_cast<size_t>(state.range(0));
  const bool commit_each = state.range(1) != 0;
  const int batch = size >= (1 << 20) ? 8 : 256;
  const std::string topic = "bench-" + std::to_string(size) + "-" + std::to_string(state.range(1));
  // A JSON text of exactly `size` bytes, published as the same buffer again
  // and again (the local queue never copies it).
  auto payload = mqueue::MakeBytes("\"" + std::string(size - 2, 'r') + "\"");
  auto publisher = f.local->Connect();
  auto conn = f.remote->Connect();
  auto sub = conn->Subscribe(Context::Background(), topic, "", "", 0);
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  int64_t messages = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!publisher->Publish(topic, payload)) state.SkipWithError("publish failed");
    }
    for (int i = 0; i < batch; ++i) {
      auto d = (*sub)->Next(Context::Background());
      if (!d || d->Message->size() != size) {
        state.SkipWithError("next failed");
        return;
      }
      if ((commit_each || i + 1 == batch) && !d->Commit(Context::Background())) state.SkipWithError("commit failed");
    }
    messages += batch;
  }
  double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  // The same bytes as bodies of whole HTTP answers, one per request.
  int64_t raw_count = std::min<int64_t>(messages, size >= (1 << 20) ? 64 : 4096);
  double raw = RawHTTPSeconds(f, size, raw_count);
  if (raw > 0) state.counters["vs_http_raw"] = (raw / static_cast<double>(raw_count)) / (taken / messages);
  (void)(*sub)->Close();
  f.local->CleanupTopics({topic});
}
BENCHMARK(BM_RemoteQueue)->Args({1024, 1})->Args({1024, 0})->Args({1 << 20, 1})->Args({1 << 20, 0})->UseRealTime();

// The HTTP client alone: one body of the given size per request, from the
// same server. 256 KiB and 8 MiB are the answer sizes of one fetch of the
// 1 KiB and 1 MiB batches above.
void BM_RawHTTP(benchmark::State& state) {
  RemoteFixture& f = Shared();
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (RawHTTPSeconds(f, size, 1) == 0) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawHTTP)->Arg(1024)->Arg(256 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

}  // namespace
}  // namespace vivodareze::services::mqueue::direct

