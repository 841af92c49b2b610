// The initial synchronization of one shard of 100,000 documents of about
// 500 bytes, in documents per second from the start of the two tasks until
// the target shard equals the source shard, next to the emulator's own
// bulk-write rate of the same documents into an empty target, measured in
// the same run. The ratio says how much of what the target can take the
// pipeline (snapshot, queues over loopback HTTP, comparison, writes) uses.
//
// Streaming: once the shard streams, the source takes single-document
// writes at half the initial-sync rate measured before (at least 50 a
// second); the delay from each write until the target holds the document,
// p50 and p99 (the logger monitor waits 2 s after an empty fetch, so a
// write into a quiet log may wait that long).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/held_poll.h"
#include "bench/process.h"
#include "bench/rounds.h"
#include "platform/json/value.h"
#include "platform/runtime/allocator.h"
#include "tasks/shard/codes.h"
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
// Every round's rate, for runs with --benchmark_repetitions (round i of the
// initial sync is set against round i of the bulk write).
std::map<std::string, std::vector<double>> g_rounds;

void BM_EmulatorBulkWrite(benchmark::State& state) {
  // Made before the clock starts: the first round would otherwise time the
  // making of the documents too.
  const auto& lists = BenchDocuments();
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start();
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& list : lists) {
      if (auto r = (*bed)->Insert((*bed)->Target(), list); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    const double seconds = bench::SecondsSince(start);
    state.SetIterationTime(seconds);
    g_rates["bulk"] = kBenchDocuments / seconds;
    g_rounds["bulk"].push_back(kBenchDocuments / seconds);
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
    auto& b = **bed;
    const auto start = std::chrono::steady_clock::now();
    if (!b.StartSender() || !b.StartReceiver()) {
      state.SkipWithError("the tasks did not start");
      return;
    }
    // The end is when the target first held every document, provided that
    // the comparison then finds both equal: the comparison itself (a read of
    // both shards) is not the tasks' time.
    const auto limit = start + std::chrono::minutes(10);
    std::optional<std::chrono::steady_clock::time_point> end;
    while (!end && std::chrono::steady_clock::now() < limit) {
      auto target = b.Target().data().ShardDocumentCount(b.TargetShard());
      if (target && *target == static_cast<size_t>(kBenchDocuments)) {
        const auto at = std::chrono::steady_clock::now();
        if (b.Compare().Equal()) end = at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!end) {
      state.SkipWithError(b.Compare().Summary().c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(*end - start).count();
    // The copy alone: from the first documents leaving the sender until the
    // target held the last of them (the start-up before it, including the
    // shard leader's discovery, left out).
    const auto first_documents = b.FirstDataMessage(kDocuments).value_or(start);
    const double copy_seconds = std::chrono::duration<double>(*end - first_documents).count();
    state.SetIterationTime(seconds);
    g_rates["sync"] = kBenchDocuments / seconds;
    g_rounds["sync"].push_back(kBenchDocuments / seconds);
    g_rounds["copy"].push_back(kBenchDocuments / copy_seconds);
    g_rounds["startup"].push_back(seconds - copy_seconds);
    state.counters["docs_per_s"] = kBenchDocuments / seconds;
    state.counters["copy_docs_per_s"] = kBenchDocuments / copy_seconds;
  }
}

void BM_StreamingDelay(benchmark::State& state) {
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start();
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    auto& b = **bed;
    if (!b.StartSender() || !b.StartReceiver()) {
      state.SkipWithError("the tasks did not start");
      return;
    }
    const auto streaming_limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      auto s = b.Statuses(false);
      if (!s.empty() && s.back() == "running") break;
      if (std::chrono::steady_clock::now() > streaming_limit) {
        state.SkipWithError("the receiver does not stream");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double rate = std::max(50.0, g_rates.contains("sync") ? g_rates["sync"] / 2 : 50.0);
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1 / rate));
    constexpr int kWrites = 2000;
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::deque<std::pair<std::string, Clock::time_point>> pending;
    std::vector<double> delays;
    std::atomic<bool> written{false};
    std::thread writer([&] {
      auto next = Clock::now();
      for (int i = 0; i < kWrites; ++i) {
        std::string key = fmt::format("s{}", i);
        {
          std::lock_guard lock(mu);
          pending.emplace_back(key, Clock::now());
        }
        (void)b.Insert(b.Source(), fmt::format(R"([{{"_key":"{}","text":"{}"}}])", key, std::string(460, 'x')));
        next += every;
        std::this_thread::sleep_until(next);
      }
      written = true;
    });
    const auto limit = Clock::now() + std::chrono::seconds(kWrites / 50 + 60);
    while (Clock::now() < limit) {
      std::pair<std::string, Clock::time_point> head;
      {
        std::lock_guard lock(mu);
        if (pending.empty()) {
          if (written) break;
        } else {
          head = pending.front();
        }
      }
      if (!head.first.empty() &&
          b.Target().data().ReadDocument("", b.options().database, b.options().collection, head.first, "", "").status ==
              200) {
        delays.push_back(std::chrono::duration<double>(Clock::now() - head.second).count());
        std::lock_guard lock(mu);
        pending.pop_front();
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    if (delays.size() != kWrites) {
      state.SkipWithError(
          fmt::format("{} of {} writes arrived; {}", delays.size(), kWrites, b.Compare().Summary()).c_str());
      return;
    }
    std::sort(delays.begin(), delays.end());
    state.SetIterationTime(delays.back());
    state.counters["writes_per_s"] = rate;
    state.counters["p50_s"] = delays[delays.size() / 2];
    state.counters["p99_s"] = delays[delays.size() * 99 / 100];
    g_rates["p50"] = delays[delays.size() / 2];
    g_rates["p99"] = delays[delays.size() * 99 / 100];
    g_rates["stream_rate"] = rate;
  }
}

// The idle pairs to start: VZ_IDLE_PAIRS, else 999.
int IdlePairsWanted() {
  const char* env = std::getenv("VZ_IDLE_PAIRS");
  return env != nullptr ? std::atoi(env) : 999;
}

// Many shards of idle collections, each streamed by its own pair of tasks
// in this one process (the two workers' side of it: both clusters and both
// queue holders run here too). Threads and memory are the growth from
// before the first pair to all pairs streaming; the idle CPU is the whole
// process's over 30 s once every pair streams, which includes the emulated
// DB servers answering the senders' log polls. VZ_IDLE_PAIRS sets the
// number of pairs (999: with shard 0 of the bed's own pair, a collection of
// 1,000 shards, the most a collection may have).
void BM_IdlePairs(benchmark::State& state) {
  const int pairs = IdlePairsWanted();
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start({.shards = pairs + 1});
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    auto& b = **bed;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t threads_before = bench::ProcStatusField("Threads");
    const int64_t rss_before = bench::ProcStatusField("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= pairs; ++i) {
      if (auto r = b.StartPair(i); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    const auto limit = start + std::chrono::minutes(15);
    while (b.StreamingShards() < static_cast<size_t>(pairs) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const size_t streaming = b.StreamingShards();
    const double ramp = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (streaming < static_cast<size_t>(pairs)) {
      state.SkipWithError(fmt::format("{} of {} shards streaming", streaming, pairs).c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const int64_t threads = bench::ProcStatusField("Threads") - threads_before;
    const int64_t rss_kib = bench::ProcStatusField("VmRSS") - rss_before;
    // For a profiler attached from outside: the window measured starts now.
    std::fprintf(stderr, "%zu pairs streaming; measuring 30 s of idleness\n", streaming);
    const double cpu_before = bench::ProcessCPUSeconds();
    const int requests_before = b.QueueRequests();
    const auto idle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    const double idle_cpu = (bench::ProcessCPUSeconds() - cpu_before) / idle_seconds;
    // The queue's round trips (fetches and commits) in the window: what an
    // idle pair costs is mostly these, client and holder together.
    const double round_trips = (b.QueueRequests() - requests_before) / idle_seconds;
    state.SetIterationTime(ramp);
    state.counters["pairs"] = pairs;
    state.counters["threads_per_pair"] = static_cast<double>(threads) / pairs;
    state.counters["KiB_per_pair"] = static_cast<double>(rss_kib) / pairs;
    state.counters["idle_cpu_pct_of_core"] = idle_cpu * 100;
    g_rates["idle_pairs"] = pairs;
    g_rates["idle_threads"] = static_cast<double>(threads);
    g_rates["idle_rss_mib"] = static_cast<double>(rss_kib) / 1024;
    g_rates["idle_cpu"] = idle_cpu * 100;
    g_rates["idle_round_trips"] = round_trips;
    state.counters["round_trips_per_s"] = round_trips;
    g_rates["idle_ramp"] = ramp;
    const auto stop_start = std::chrono::steady_clock::now();
    b.StopPairs();
    g_rates["idle_stop"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
  }
}

// The references of BM_IdlePairs: as many held long polls as the pairs hold
// (two each), at the same rate, with nothing behind them; first through the
// HTTP client transport and the REST server, then on bare sockets. `name`
// files the figures for the summary beside the pairs'.
void IdlePollsReference(benchmark::State& state,
                        Result<bench::HeldPollFigures> (*measure)(const bench::HeldPollSettings&),
                        const std::string& name) {
  for (auto _ : state) {
    auto figures = measure({.polls = 2 * IdlePairsWanted()});
    if (!figures) {
      state.SkipWithError(figures.error().Text().c_str());
      return;
    }
    state.SetIterationTime(1);
    state.counters["idle_cpu_pct_of_core"] = figures->cpu_fraction * 100;
    state.counters["round_trips_per_s"] = figures->round_trips_per_s;
    state.counters["us_per_round_trip"] = figures->MicrosPerRoundTrip();
    g_rates[name + "_cpu"] = figures->cpu_fraction * 100;
    g_rates[name + "_round_trips"] = figures->round_trips_per_s;
  }
}
void BM_IdlePairsHeldPolls(benchmark::State& state) { IdlePollsReference(state, bench::MeasureTransportPolls, "held"); }
void BM_IdlePairsBarePolls(benchmark::State& state) { IdlePollsReference(state, bench::MeasureBarePolls, "bare"); }

#ifdef VZ_EMULATOR_BINARY
// "VmHWM" of this process from here on: the kernel's high-water mark starts
// over at the current size.
void ResetPeakMemory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// What the allocator held when the resident memory was highest, sampled
// every 20 ms: the bytes in use (the program's own), those free inside the
// heaps (kept for reuse or stranded between blocks in use) and those mapped
// on their own.
class PeakSampler {
 public:
  struct Sample {
    int64_t rss_kib = 0;
    size_t in_use = 0;
    size_t free_in_heaps = 0;
    size_t mapped = 0;
  };
  PeakSampler()
      : thread_([this] {
          while (!stop_.load()) {
            const int64_t rss = bench::ProcStatusField("VmRSS");
            if (rss > peak_.rss_kib) {
              const struct mallinfo2 m = mallinfo2();
              std::lock_guard lock(mu_);
              peak_ = {rss, m.uordblks, m.fordblks, m.hblkhd};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  Sample Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  Sample peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A shard of about 1 GiB (VZ_PEAK_MIB sets the size) copied between two
// emulated clusters that run as processes of their own, so that this
// process holds only what the two workers hold: the two tasks, both local
// queues and their HTTP holders, the cluster services. Its peak memory over
// the copy, above what it held before, against the budget of the queues'
// memory (each topic stops taking data at 32 MiB): a copy holds a bounded
// window of the shard, never the shard.
void BM_PeakMemory(benchmark::State& state) {
  const char* env = std::getenv("VZ_PEAK_MIB");
  const int64_t mib = env != nullptr ? std::atoll(env) : 1024;
  constexpr int kDocumentBytes = 16 << 10;
  constexpr int kPerList = 64;  // 1 MiB a request
  const int64_t documents = mib * 1024 * 1024 / kDocumentBytes;
  // Each local queue's budget is half of what it takes for the machine's memory.
  constexpr uint64_t kQueueMemory = uint64_t{256} << 20;
  for (auto _ : state) {
    auto bed = testing::ShardPairBed::Start({.dbservers = 1, .emulatorBinary = VZ_EMULATOR_BINARY,
                                             .queueMemory = kQueueMemory});
    if (!bed) {
      state.SkipWithError(bed.error().Text().c_str());
      return;
    }
    auto& b = **bed;
    const std::string path = fmt::format("/_db/{}/_api/document/{}", b.options().database, b.options().collection);
    const std::string filler(kDocumentBytes - 40, 'p');
    for (int64_t i = 0; i < documents; i += kPerList) {
      std::string list = "[";
      for (int64_t j = i; j < std::min(documents, i + kPerList); ++j) {
        if (j > i) list += ",";
        list += fmt::format(R"({{"_key":"p{}","text":"{}"}})", j, filler);
      }
      list += "]";
      if (auto r = b.Call(true, "POST", path, std::move(list)); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t before_kib = bench::ProcStatusField("VmRSS");
    const struct mallinfo2 before_heap = mallinfo2();
    ResetPeakMemory();
    PeakSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    if (!b.StartSender() || !b.StartReceiver()) {
      state.SkipWithError("the tasks did not start");
      return;
    }
    const auto limit = start + std::chrono::minutes(30);
    size_t copied = 0;
    while (std::chrono::steady_clock::now() < limit) {
      auto n = b.DocumentCount(false);
      if (n) copied = *n;
      if (copied >= static_cast<size_t>(documents)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double seconds = bench::SecondsSince(start);
    const int64_t peak_kib = bench::ProcStatusField("VmHWM");
    const PeakSampler::Sample at_peak = sampler.Stop();
    if (copied < static_cast<size_t>(documents)) {
      state.SkipWithError(fmt::format("{} of {} documents copied", copied, documents).c_str());
      return;
    }
    // The same documents, revisions and bytes on both sides.
    const std::string checksum =
        fmt::format("/_db/{}/_api/collection/{}/checksum?withRevisions=true&withData=true", b.options().database,
                    b.options().collection);
    auto source_sum = b.Call(true, "GET", checksum);
    auto target_sum = b.Call(false, "GET", checksum);
    auto sum_of = [](const Result<std::string>& r) -> std::string {
      if (!r) return r.error().Text();
      auto v = json::Parse(*r);
      const json::Value* c = v ? v->Find("checksum") : nullptr;
      return c != nullptr ? std::string(c->raw()) : *r;
    };
    if (!source_sum || !target_sum || sum_of(source_sum) != sum_of(target_sum)) {
      state.SkipWithError(
          fmt::format("checksums differ: source {}, target {}", sum_of(source_sum), sum_of(target_sum)).c_str());
      return;
    }
    const double budget_mib = static_cast<double>(kQueueMemory / 2) / (1 << 20);
    const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024;
    state.SetIterationTime(seconds);
    state.counters["shard_MiB"] = static_cast<double>(mib);
    state.counters["peak_growth_MiB"] = growth_mib;
    g_rates["peak_shard_mib"] = static_cast<double>(mib);
    g_rates["peak_growth_mib"] = growth_mib;
    g_rates["peak_budget_mib"] = budget_mib;
    g_rates["peak_before_mib"] = static_cast<double>(before_kib) / 1024;
    g_rates["peak_mib_per_s"] = static_cast<double>(mib) / seconds;
    constexpr double kMiB = 1 << 20;
    g_rates["peak_sampled_growth_mib"] = static_cast<double>(at_peak.rss_kib - before_kib) / 1024;
    g_rates["peak_in_use_mib"] = (static_cast<double>(at_peak.in_use) - static_cast<double>(before_heap.uordblks)) / kMiB;
    g_rates["peak_free_mib"] = (static_cast<double>(at_peak.free_in_heaps) - static_cast<double>(before_heap.fordblks)) / kMiB;
    g_rates["peak_mapped_mib"] = (static_cast<double>(at_peak.mapped) - static_cast<double>(before_heap.hblkhd)) / kMiB;
  }
}
#endif

BENCHMARK(BM_EmulatorBulkWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InitialSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StreamingDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IdlePairs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IdlePairsHeldPolls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IdlePairsBarePolls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
#ifdef VZ_EMULATOR_BINARY
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
#endif

}  // namespace
}  // namespace vivodareze::tasks::shard

int main(int argc, char** argv) {
  // The allocator as the program sets it at start (a setting GLIBC_TUNABLES
  // names stands; a deployment's also has glibc.malloc.tcache_count=256): the
  // copy's speed and its memory both depend on it.
  std::printf("Allocator: %s
", vivodareze::SetUpAllocator().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& rates = vivodareze::tasks::shard::g_rates;
  if (rates.contains("bulk") && rates.contains("sync")) {
    std::printf("\nInitial sync of %d documents of ~500 bytes: %.0f documents/s; the emulator's own bulk write of the "
                "same documents: %.0f documents/s; ratio %.2f (goal >= 0.50)\n",
                vivodareze::tasks::shard::kBenchDocuments, rates["sync"], rates["bulk"], rates["sync"] / rates["bulk"]);
    if (const auto& copy = vivodareze::tasks::shard::g_rounds["copy"]; !copy.empty()) {
      std::printf("  its copy phase (first documents sent to the last written): %.0f documents/s, ratio %.2f\n",
                  copy.back(), copy.back() / rates["bulk"]);
    }
  }
  auto& rounds = vivodareze::tasks::shard::g_rounds;
  if (const size_t n = std::min(rounds["bulk"].size(), rounds["sync"].size()); n > 1) {
    using vivodareze::bench::Median;
    // Each round against that round's bulk write; the copy phase is the
    // same round without its start-up.
    auto per_round = [&](const char* what, const char* label) {
      std::vector<double> ratios;
      std::string each;
      for (size_t i = 0; i < n && i < rounds[what].size(); ++i) {
        ratios.push_back(rounds[what][i] / rounds["bulk"][i]);
        each += fmt::format("{}{:.2f}", i == 0 ? "" : " ", ratios.back());
      }
      std::printf("  %s, %zu rounds: median %.0f documents/s against %.0f; ratio per round %s, median %.2f\n", label,
                  n, Median(rounds[what]), Median(rounds["bulk"]), each.c_str(), Median(ratios));
    };
    per_round("sync", "whole task (start-up included)");
    per_round("copy", "copy phase (first documents sent to the last written)");
    std::printf("  start-up before the first documents: median %.2f s\n", Median(rounds["startup"]));
  }
  if (rates.contains("p99")) {
    std::printf("Streaming at %.0f writes/s: delay until the target has a write p50 %.3f s, p99 %.3f s (goal p99 <= 3 s)\n",
                rates["stream_rate"], rates["p50"], rates["p99"]);
  }
  if (rates.contains("idle_pairs")) {
    const double n = rates["idle_pairs"];
    std::printf("%.0f idle shard task pairs (all streaming after %.0f s): %.0f threads (%.1f per pair), %.1f MiB "
                "(%.0f KiB per pair, goal < 1024), idle CPU %.1f %% of one core (goal < 2 %%), stopped in %.1f s\n",
                n, rates["idle_ramp"], rates["idle_threads"], rates["idle_threads"] / n, rates["idle_rss_mib"],
                rates["idle_rss_mib"] * 1024 / n, rates["idle_cpu"], rates["idle_stop"]);
    if (rates["idle_round_trips"] > 0) {
      std::printf("  %.0f queue round trips/s (fetches and commits), %.0f us of CPU per round trip in all (the goal "
                  "allows %.0f us)\n",
                  rates["idle_round_trips"], rates["idle_cpu"] * 1e4 / rates["idle_round_trips"],
                  2.0 * 1e4 / rates["idle_round_trips"]);
    }
  }
  // CPU per round trip, in us, of a window's figures (idle CPU in % of a core).
  auto per_round_trip = [](double cpu_pct, double round_trips) { return round_trips > 0 ? cpu_pct * 1e4 / round_trips : 0.0; };
  if (rates.contains("held_cpu")) {
    const double held = per_round_trip(rates["held_cpu"], rates["held_round_trips"]);
    std::printf("Reference: the same held long polls (hold 5 s, pause 100 ms) through the HTTP client transport and "
                "the REST server, nothing behind them: %.0f round trips/s, idle CPU %.1f %% of one core, %.0f us per "
                "round trip\n",
                rates["held_round_trips"], rates["held_cpu"], held);
    if (rates.contains("idle_cpu") && rates["idle_round_trips"] > 0 && held > 0) {
      const double pairs = per_round_trip(rates["idle_cpu"], rates["idle_round_trips"]);
      std::printf("  the idle pairs over it: %.2f per round trip, %.2f in %% of one core\n", pairs / held,
                  rates["idle_cpu"] / rates["held_cpu"]);
    }
  }
  if (rates.contains("bare_cpu")) {
    const double bare = per_round_trip(rates["bare_cpu"], rates["bare_round_trips"]);
    std::printf("Floor: the same exchange on bare sockets and epoll, one thread each side: %.0f round trips/s, idle "
                "CPU %.1f %% of one core, %.1f us per round trip\n",
                rates["bare_round_trips"], rates["bare_cpu"], bare);
    if (rates.contains("held_cpu") && bare > 0) {
      std::printf("  the transport reference over it: %.1f per round trip\n",
                  per_round_trip(rates["held_cpu"], rates["held_round_trips"]) / bare);
    }
    if (rates.contains("idle_cpu") && rates["idle_round_trips"] > 0 && bare > 0) {
      std::printf("  the idle pairs over it: %.1f per round trip\n",
                  per_round_trip(rates["idle_cpu"], rates["idle_round_trips"]) / bare);
    }
  }
  if (rates.contains("peak_growth_mib")) {
    std::printf("A shard of %.0f MiB copied between clusters in processes of their own (%.1f MiB/s): this process "
                "grew by %.1f MiB at its peak (from %.0f MiB), goal below the queue budget %.0f MiB + 64 MiB\n",
                rates["peak_shard_mib"], rates["peak_mib_per_s"], rates["peak_growth_mib"], rates["peak_before_mib"],
                rates["peak_budget_mib"]);
    std::printf("  at the highest sample (%.1f MiB over the start) the allocator held, over what it held at the "
                "start: %.1f MiB in use, %.1f MiB free inside its heaps, %.1f MiB in blocks mapped on their own\n",
                rates["peak_sampled_growth_mib"], rates["peak_in_use_mib"], rates["peak_free_mib"],
                rates["peak_mapped_mib"]);
  }
  return 0;
}
