// Write-ahead-log events per second that one logger monitor fans out to 1, 16
// and 64 listeners, next to the same log read through the replication client
// by one reader without the monitor (the same requests: chunk size, from and
// last-scanned values), measured in the same run. The ratio says what the
// monitor's loop, its per-listener filtering and the hand-over to the
// listeners' queues cost on top of reading the log.
//
// The log is one collection of 16 shards on one emulated DB server. The
// listeners are those of the synchronization: one per shard, each keeping its
// own shard's events; the single listener keeps every event of the
// collection; "16 (64) listeners, every event" hands every event to each of
// them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/process.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/replication.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "services/cluster/logger_monitor.h"

namespace vivodareze::services::cluster {
namespace {

namespace sdb = ::vivodareze::sorveldb;
namespace conn = ::vivodareze::quorvex::v2::connection;

constexpr int kEvents = 64'000;
constexpr int kShards = 16;
constexpr int kChunkSize = 10 * 65536;
constexpr int64_t kServerID = 1;

// The server mode, unknown until set; counts the monitor's passes.
class ServerMode : public StatusChecker {
 public:
  ServerModeState GetServerMode() const override {
    std::lock_guard lock(mu_);
    ++calls_;
    asked_.notify_all();
    return state_;
  }
  void Set(ServerModeState s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void AwaitCalls(int n) const {
    std::unique_lock lock(mu_);
    asked_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  mutable int calls_ = 0;
  ServerModeState state_;
};

// One emulated DB server whose log holds kEvents document events of one
// collection of kShards shards, made on first use.
class Bench {
 public:
  static Bench& Get() {
    static Bench b;
    return b;
  }
  std::shared_ptr<sdb::Replication> repl;
  std::vector<std::string> shard_guids;
  std::string last_tick;

 private:
  Bench() {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 1;
    // The last answer comes at once instead of waiting for new events.
    o.data.wal_wait = Duration::zero();
    cluster_ = std::move(*emulator::Cluster::Start(o));
    auto& data = cluster_->data();
    (void)data.CreateDatabase(R"({"name":"bench"})");
    (void)data.CreateCollection("bench", fmt::format(R"({{"name":"docs","numberOfShards":{}}})", kShards), false);
    for (const auto& s : data.ShardsOf("bench", "docs")) shard_guids.push_back(data.GetShard(s)->guid);
    for (int b = 0; b < kEvents / 1000; b++) {
      std::string docs = "[";
      for (int i = 0; i < 1000; i++) {
        if (i) docs += ',';
        docs += fmt::format(R"({{"_key":"k{:06}","n":{},"name":"document number {}","tags":["a","b"]}})",
                            b * 1000 + i, i, i);
      }
      (void)data.InsertDocuments("", "bench", "docs", docs + "]", emulator::WriteOptions{});
    }
    std::string dbserver;
    for (const auto& s : cluster_->servers()) {
      if (s.role == emulator::Role::kDBServer) dbserver = s.id;
    }
    last_tick = std::to_string(data.CurrentTick(dbserver));
    auto endpoints = *conn::NewMaglevHashEndpoints({cluster_->server(dbserver)->url}, conn::RequestDBNameValueExtractor);
    repl = sdb::NewReplication(
        *conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", o.root_password), .Endpoint = endpoints}));
  }
  std::unique_ptr<emulator::Cluster> cluster_;
};

// The wall-clock rate, and the process's CPU per event: on a shared machine
// the rates of one run swing several times over with the load, while the CPU
// a path spends per event does not; the two side by side say whether a
// change made the path cheaper or the machine quieter.
void ReportRate(benchmark::State& state, int64_t events, double seconds, double cpu_seconds) {
  state.counters["events_per_s"] = seconds > 0 ? double(events) / seconds : 0;
  state.counters["cpu_ns_per_event"] = events > 0 ? cpu_seconds * 1e9 / double(events) : 0;
}

// The reference: the log read from the start through the replication
// client, the way the monitor asks for it, each event handed over once.
void BM_WALTail_OneReader(benchmark::State& state) {
  Bench& b = Bench::Get();
  int64_t events = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = bench::ProcessCPUSeconds();
    sdb::Tick from("0"), last_scanned;
    int64_t read = 0;
    for (;;) {
      auto got = b.repl->WALTail(Context::Background(), kServerID, "bench", from, last_scanned, kChunkSize);
      if (!got) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      if (!got->Events.empty()) {
        from = got->Events.back().Tick;
        last_scanned = sdb::Tick(std::to_string(got->Headers.LastScanned));
      }
      for (auto& e : got->Events) {
        auto shared = std::make_shared<const sdb::LoggerEvent>(std::move(e));
        benchmark::DoNotOptimize(shared);
        read++;
      }
      if (!got->Headers.CheckMore) break;
    }
    double taken = bench::SecondsSince(start);
    cpu += bench::ProcessCPUSeconds() - cpu_start;
    if (read < kEvents) {
      state.SkipWithError(fmt::format("read {} events", read).c_str());
      return;
    }
    // Counted as the monitor counts: the document events of the log.
    events += kEvents;
    seconds += taken;
    state.SetIterationTime(taken);
  }
  ReportRate(state, events, seconds, cpu);
}

// One monitor over the whole log per iteration; the time runs from the first
// request until every listener has the batch of the log's last event.
void BM_LoggerMonitor(benchmark::State& state, int listeners, bool every_event) {
  Bench& b = Bench::Get();
  int64_t events = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto mode = std::make_shared<ServerMode>();
    LoggerMonitorOptions o;
    o.wal = WALSourceOf(b.repl);
    o.status = mode;
    o.chunk_size = kChunkSize;
    o.database = "bench";
    auto monitor = std::make_unique<LoggerMonitor>(o);
    std::vector<CancelScope> scopes;
    std::vector<std::thread> threads;
    std::vector<int64_t> kept(listeners, 0);
    std::chrono::steady_clock::time_point start;
    double cpu_start = 0;
    std::vector<std::chrono::steady_clock::time_point> finished(listeners);
    for (int i = 0; i < listeners; i++) {
      LoggerEventPredicate filter;
      if (listeners == 1 || every_event) {
        filter = [](const sdb::LoggerEvent& e) { return e.DatabaseName == "bench" && e.Type == 2300; };
      } else {
        filter = CreateLoggerEventFilter("bench", b.shard_guids[i % b.shard_guids.size()]);
      }
      auto queue = std::make_shared<LoggerEventBatchQueue>(8);
      scopes.emplace_back(WithCancel(Context::Background()));
      Context ctx = scopes.back().ctx();
      // The consumer: a send-shard task reading its batches.
      threads.emplace_back([queue, ctx, &kept, &finished, &b, i] {
        for (;;) {
          auto got = queue->Recv(ctx);
          if (got.status != RecvStatus::kValue) return;
          kept[i] += static_cast<int64_t>(got.value->Events.size());
          if (got.value->LastTick.String() == b.last_tick) {
            finished[i] = std::chrono::steady_clock::now();
            return;
          }
        }
      });
      // The last listener starts the fetching: every listener is taken into
      // account before the first request, so the log is read once.
      int before = mode->Calls();
      if (i == listeners - 1) {
        mode->Set({"default", RealClock().Now()});
        start = std::chrono::steady_clock::now();
        cpu_start = bench::ProcessCPUSeconds();
      }
      threads.emplace_back([&monitor, queue, ctx, filter] {
        (void)monitor->Listen(ctx, kServerID, sdb::Tick("0"), filter, queue);
      });
      if (i < listeners - 1) mode->AwaitCalls(before + 1);
    }
    // The consumers end first (they are every other thread).
    for (int i = 0; i < listeners; i++) threads[2 * i].join();
    cpu += bench::ProcessCPUSeconds() - cpu_start;
    double taken =
        std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) - start).count();
    for (auto& s : scopes) s.Cancel();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    monitor.reset();
    int64_t all = 0;
    for (auto k : kept) all += k;
    if (all != int64_t(kEvents) * (every_event ? listeners : 1)) {
      state.SkipWithError(fmt::format("listeners kept {} events", all).c_str());
      return;
    }
    events += kEvents;
    seconds += taken;
    state.SetIterationTime(taken);
  }
  ReportRate(state, events, seconds, cpu);
}

BENCHMARK(BM_WALTail_OneReader)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_LoggerMonitor, one_listener, 1, false)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_LoggerMonitor, sixteen_listeners_own_shard, 16, false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LoggerMonitor, sixteen_listeners_every_event, 16, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LoggerMonitor, sixty_four_listeners_every_event, 64, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Each monitor's rate and CPU per event against the reference's (medians
// of the repetitions); the CPU is the whole process's (every thread: the
// emulated server, the client, the monitor and the listeners).
void PrintRatios(const bench::RatioReporter& reporter) {
  auto ref = reporter.Median("events_per_s", "BM_WALTail_OneReader");
  auto ref_cpu = reporter.Median("cpu_ns_per_event", "BM_WALTail_OneReader");
  if (!ref || *ref <= 0 || !ref_cpu || *ref_cpu <= 0) return;
  std::printf("\nWAL events fanned out by one logger monitor, against one reader of the same log without it\n"
              "(medians of the repetitions of this run; reference %.0f events/s, %.0f ns of the process's CPU\n"
              "per event; the last column is the reference's CPU per event over the monitor's):\n",
              *ref, *ref_cpu);
  for (const auto& [what, name] : std::vector<std::pair<const char*, const char*>>{
           {"1 listener", "BM_LoggerMonitor/one_listener"},
           {"16 listeners, one shard each", "BM_LoggerMonitor/sixteen_listeners_own_shard"},
           {"16 listeners, every event each", "BM_LoggerMonitor/sixteen_listeners_every_event"},
           {"64 listeners, every event each", "BM_LoggerMonitor/sixty_four_listeners_every_event"}}) {
    auto rate = reporter.Median("events_per_s", name);
    auto cpu = reporter.Median("cpu_ns_per_event", name);
    if (!rate || !cpu || *cpu <= 0) continue;
    std::printf("  %-32s %10.0f events/s  %.2fx   %6.0f ns CPU/event  %.2fx\n", what, *rate, *rate / *ref, *cpu,
                *ref_cpu / *cpu);
  }
}

}  // namespace
}  // namespace vivodareze::services::cluster

int main(int argc, char** argv) {
  // The figures and their reference alternate in random order, several times
  // each, so that a busy moment of the shared machine does not fall on one
  // side of a ratio only; each is warmed up first (the first rounds over a
  // fresh log run far slower).
  vivodareze::bench::RatioReporter reporter;
  return vivodareze::bench::RunInRounds(argc, argv, {.repetitions = 5, .min_time = 0.5, .min_warmup_time = 0.5},
                                        reporter, [&] { vivodareze::services::cluster::PrintRatios(reporter); });
}
