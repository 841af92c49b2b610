// The initial synchronization of one shard of 100,000 documents of about
// 500 bytes, in documents per second from the start of the two tasks until
// the target shard equals the source shard, next to the emulator's own
// bulk-write rate of the same documents into an empty target, measured in
// the same run. The ratio says how much of what the target can take the
// pipeline (snapshot, queues over loopback HTTP, comparison, writes) uses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tasks/shard/testing/shard_pair_bed.h"

namespace vivodareze::tasks::shard {
namespace {

constexpr int kBenchDocuments = 100'000;

// Lists of 1,000 documents of about 500 bytes.
const std::vector<std::string>& BenchDocuments() {
  static const std::vector<std::string> lists = [] {
    std::vector<std::string> out;
    std::string list;
    for (int i = 0; i < kBenchDocuments; ++i) {
      list += i % 1000 == 0 ? "[" : ",";
      list += fmt::format(R"({{"_key":"d{}","n":{},"text":"{}"}})", i, i, std::string(460, 'a' + i % 26));
      if (i % 1000 == 999) {
        out.push_back(list + "]");
        list.clear();
      }
    }
    return out;
  }();
  return lists;
}

std::map<std::string, double> g_rates;

void BM_EmulatorBulkWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start();
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& list : BenchDocuments()) {
      if (auto r = (*bed)->Insert((*bed)->Target(), list); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_rates["bulk"] = kBenchDocuments / seconds;
    state.counters["docs_per_s"] = kBenchDocuments / seconds;
  }
}

void BM_InitialSync(benchmark::State& state) {
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start();
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    for (const auto& list : BenchDocuments()) {
      if (auto r = (*bed)->Insert((*bed)->Source(), list); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if (!(*bed)->StartSender() || !(*bed)->StartReceiver()) {
      state.SkipWithError("the tasks did not start");
      return;
    }
    if (!(*bed)->AwaitEqual(std::chrono::minutes(10))) {
      state.SkipWithError((*bed)->Compare().Summary().c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_rates["sync"] = kBenchDocuments / seconds;
    state.counters["docs_per_s"] = kBenchDocuments / seconds;
  }
}

BENCHMARK(BM_EmulatorBulkWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InitialSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace vivodareze::tasks::shard

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& rates = vivodareze::tasks::shard::g_rates;
  if (rates.contains("bulk") && rates.contains("sync")) {
    std::printf("\nInitial sync of %d documents of ~500 bytes: %.0f documents/s; the emulator's own bulk write of the "
                "same documents: %.0f documents/s; ratio %.2f (goal >= 0.50)\n",
                vivodareze::tasks::shard::kBenchDocuments, rates["sync"], rates["bulk"], rates["sync"] / rates["bulk"]);
  }
  return 0;
}
