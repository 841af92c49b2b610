/*
 * Times `count` copies of one byte range, with barriers that keep the compiler from dropping them.
 */
#include "bench/copy.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/rounds.h"

namespace vivodareze::bench {

double CopySeconds(std::string_view from, int64_t count, bool fresh) {
  // Filling the buffer before the clock starts touches its pages, so the reused copy pays no
  // first-touch cost.
  std::string to(from.size(), ' ');
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) {
    if (fresh) {
      std::string copy(from);
      benchmark::DoNotOptimize(copy.data());
    } else {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::DoNotOptimize(to.data());
    }
    benchmark::ClobberMemory();
  }
  return SecondsSince(start);
}

}  // namespace vivodareze::bench
