// Zero-delay waits are what a busy loop does between passes; they must cost
// next to nothing and leave no timer or allocation behind.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "pkg/trigger/wait.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vivodareze::trigger {
namespace {

void BM_ZeroDelayWaitOnTrigger(benchmark::State& state) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Trigger t;
  (void)t.Done();  // the trigger's event exists from the first wait on
  long expired = 0;
  long allocations_before = g_allocations.load();
  for (auto _ : state) {
    expired += WaitWithContextAndTrigger(ctx, Duration::zero(), t) == Action::Expired;
  }
  long allocations = g_allocations.load() - allocations_before;
  if (expired != static_cast<long>(state.iterations())) state.SkipWithError("a zero-delay wait did not expire");
  if (clock.PendingTimers() != 0) state.SkipWithError("a wait left a timer behind");
  state.counters["pending_timers"] = static_cast<double>(clock.PendingTimers());
  state.counters["allocs_per_wait"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  cancel();
}
BENCHMARK(BM_ZeroDelayWaitOnTrigger)->Iterations(1'000'000);

void BM_ZeroDelayWaitWithPendingWakeUp(benchmark::State& state) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  Trigger t;
  for (auto _ : state) {
    t.Fire();
    benchmark::DoNotOptimize(WaitWithContextAndTrigger(ctx, Duration::zero(), t));
  }
  if (clock.PendingTimers() != 0) state.SkipWithError("a wait left a timer behind");
}
BENCHMARK(BM_ZeroDelayWaitWithPendingWakeUp)->Iterations(1'000'000);

}  // namespace
}  // namespace vivodareze::trigger

BENCHMARK_MAIN();
