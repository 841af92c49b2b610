// Publish, fetch and commit through the local direct queue, on one topic and
// on sixteen topics at once (one thread and topic each), next to a plain
// memory copy of the same bytes measured in the same run: the queue hands the
// published buffer itself to the reader, so its cost does not grow with the
// message size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/copy.h"
#include "bench/rounds.h"
#include "platform/runtime/allocator.h"
#include "services/mqueue/direct/local.h"

namespace vivodareze::services::mqueue::direct {
namespace {

std::shared_ptr<DirectLocalMQ> Queue() {
  static std::shared_ptr<DirectLocalMQ> q = *NewDirectMessageQueueLocal(MemoryConfig{33'554'432, 50}, nullptr);
  return q;
}

// Each iteration publishes a batch, fetches it whole and commits its last
// offset. With `fresh`, every message is a new buffer copied from the
// payload, as a publisher makes one per message; otherwise the same buffers
// go round again, which measures the queue alone (it never copies them).
// The counter "vs_memcpy" is the round trip's throughput over that of a
// plain copy of the same bytes (into fresh buffers for the fresh variant),
// measured by the same thread right after.
void RoundTrip(benchmark::State& state, bool fresh) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = size >= (1 << 20) ? 8 : 256;
  auto q = Queue();
  auto conn = q->Connect();
  const std::string topic = "bench-" + std::to_string(state.thread_index());
  const std::string payload(size, 'm');
  std::vector<mqueue::Bytes> reused;
  for (int i = 0; i < batch; ++i) reused.push_back(mqueue::MakeBytes(payload));
  int64_t messages = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!conn->Publish(topic, fresh ? mqueue::MakeBytes(payload) : reused[i])) state.SkipWithError("publish failed");
    }
    int got = 0;
    while (got < batch) {
      auto fetched = q->GetDirectMQMessages(Context::Background(), topic, seconds(10));
      if (!fetched || fetched->empty()) {
        state.SkipWithError("fetch failed");
        break;
      }
      got += static_cast<int>(fetched->size());
      if (!q->CommitDirectMQMessage(Context::Background(), topic, fetched->back().Offset)) {
        state.SkipWithError("commit failed");
      }
    }
    messages += batch;
  }
  double taken = bench::SecondsSince(start);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  state.counters["vs_memcpy"] = bench::CopySeconds(std::string(size, 'x'), messages, fresh) / taken;
  q->CleanupTopics({topic});
}

void BM_QueueRoundTrip(benchmark::State& state) { RoundTrip(state, false); }
void BM_QueueRoundTripFreshBuffers(benchmark::State& state) { RoundTrip(state, true); }
BENCHMARK(BM_QueueRoundTrip)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_QueueRoundTrip)->Arg(1024)->Arg(1 << 20)->Threads(16)->UseRealTime();
BENCHMARK(BM_QueueRoundTripFreshBuffers)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_QueueRoundTripFreshBuffers)->Arg(1024)->Arg(1 << 20)->Threads(16)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string src(size, 'x'), dst(size, 'y');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(1 << 20)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace vivodareze::services::mqueue::direct

// The allocator as the program sets it at start (a setting GLIBC_TUNABLES names
// stands; a deployment's also has glibc.malloc.tcache_count=256): every fetch
// answer and message is a fresh buffer of its size, and how its pages are had
// decides much of the figures.
int main(int argc, char** argv) {
  std::printf("Allocator: %s\n", vivodareze::SetUpAllocator().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
