// A thousand idle update loops in one process: the threads they hold, the
// memory each costs and the CPU they use while idle, for the loop group
// (passes on the shared executor, no thread while waiting) against the
// reference measured in the same run, one thread per loop waiting in
// UpdateLoop::Run (the group's shape before).
//
// Reported counters: threads (while idle, and the executor's peak right after
// the first passes), KiB of resident memory per loop, percent of one core
// while idle, and the group's figures as a ratio to the reference's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "pkg/loops/update_loop.h"
#include "pkg/loops/update_loop_group.h"
#include "pkg/trigger/trigger.h"
#include "platform/runtime/executor.h"

namespace vivodareze::loops {
namespace {

constexpr int kLoops = 1000;

long Threads() { return static_cast<long>(bench::ProcStatusField("Threads")); }
long ResidentKiB() { return static_cast<long>(bench::ProcStatusField("VmRSS")); }

template <class Pred>
void WaitFor(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Figures {
  double peak_threads = 0;
  double idle_threads = 0;
  double kib_per_loop = 0;
  double idle_core_percent = 0;
};

// Idle: every loop has run its first pass and waits an hour.
Figures Idle(long threads_before, long kib_before, Duration settle) {
  Figures f;
  std::this_thread::sleep_for(settle);
  f.idle_threads = static_cast<double>(Threads() - threads_before);
  f.kib_per_loop = static_cast<double>(ResidentKiB() - kib_before) / kLoops;
  const double cpu = bench::ProcessCPUSeconds();
  const auto wall = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  f.idle_core_percent = 100.0 * (bench::ProcessCPUSeconds() - cpu) / seconds;
  return f;
}

RunOnceFunc HourlyPass(std::atomic<int>& passes) {
  return [&passes](const Context&, Duration) -> RunOnceResult {
    passes.fetch_add(1);
    return {true, hours(1)};
  };
}

Figures Group() {
  const long threads_before = Threads();
  const long kib_before = ResidentKiB();
  auto [ctx, cancel] = WithCancel(Context::Background());
  trigger::TriggerGroup tg;
  std::atomic<int> passes{0};
  Figures f;
  {
    auto group = NewUpdateLoopGroup(nullptr);
    for (int i = 0; i < kLoops; ++i) group->Add(ctx, "loop-" + std::to_string(i), HourlyPass(passes), tg);
    WaitFor([&] { return passes.load() == kLoops; });
    f.peak_threads = static_cast<double>(Threads() - threads_before);
    // Past the executor's idle time its threads have ended: what stays is
    // what the idle loops themselves cost.
    Figures idle = Idle(threads_before, kib_before, std::chrono::seconds(11));
    f.idle_threads = idle.idle_threads;
    f.kib_per_loop = idle.kib_per_loop;
    f.idle_core_percent = idle.idle_core_percent;
    cancel();
  }
  return f;
}

Figures ThreadPerLoop() {
  const long threads_before = Threads();
  const long kib_before = ResidentKiB();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> passes{0};
  std::vector<std::unique_ptr<trigger::Trigger>> triggers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    triggers.push_back(std::make_unique<trigger::Trigger>());
    threads.emplace_back([&, t = triggers.back().get()] { (void)UpdateLoop{HourlyPass(passes), nullptr}.Run(ctx, *t); });
  }
  WaitFor([&] { return passes.load() == kLoops; });
  Figures f = Idle(threads_before, kib_before, std::chrono::milliseconds(200));
  f.peak_threads = f.idle_threads;
  cancel();
  for (auto& t : threads) t.join();
  return f;
}

void BM_ThousandIdleLoops(benchmark::State& state) {
  Figures group, reference;
  for (auto _ : state) {
    reference = ThreadPerLoop();
    group = Group();
  }
  auto& c = state.counters;
  c["threads_idle"] = group.idle_threads;
  c["threads_peak"] = group.peak_threads;
  c["KiB_per_loop"] = group.kib_per_loop;
  c["idle_core_pct"] = group.idle_core_percent;
  c["ref_threads"] = reference.idle_threads;
  c["ref_KiB_per_loop"] = reference.kib_per_loop;
  c["ref_idle_core_pct"] = reference.idle_core_percent;
  c["threads_ratio"] = group.idle_threads / std::max(reference.idle_threads, 1.0);
  c["memory_ratio"] = group.kib_per_loop / std::max(reference.kib_per_loop, 1e-9);
}
BENCHMARK(BM_ThousandIdleLoops)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vivodareze::loops

BENCHMARK_MAIN();
