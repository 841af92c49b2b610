/*
 * Times code, reduces lists of figures to a median or a range, and runs a benchmark program with
 * defaults placed under its command line. The reporter is filled during the run, so the ratios are
 * printed after it.
 */
#include "bench/rounds.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"

namespace vivodareze::bench {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy; {1, 2, 3, 10} gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An even count takes the upper of the middle two, so {1, 2, 3, 10} gives 3 here.
std::optional<Spread> SpreadOf(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return Spread{.median = v[v.size() / 2], .low = v.front(), .high = v.back()};
}

int RunInRounds(int argc, char** argv, const Rounds& rounds, RatioReporter& reporter,
                const std::function<void()>& print_ratios) {
  // Google Benchmark reads its flags in order, so the defaults go first and
  // the command line's own after them.
  std::vector<std::string> defaults;
  if (rounds.repetitions > 0) {
    defaults.push_back(fmt::format("--benchmark_repetitions={}", rounds.repetitions));
    if (rounds.repetitions > 1) defaults.push_back("--benchmark_enable_random_interleaving=true");
  }
  if (rounds.min_time > 0) defaults.push_back(fmt::format("--benchmark_min_time={}", rounds.min_time));
  if (rounds.min_warmup_time > 0) {
    defaults.push_back(fmt::format("--benchmark_min_warmup_time={}", rounds.min_warmup_time));
  }
  std::vector<char*> args(argv, argv + argc);
  // Inserted after the program name in order: {prog, --x} with two defaults becomes {prog, d0, d1,
  // --x}. The pointers lead into the strings of defaults, which must not change from here on.
  for (size_t i = 0; i < defaults.size(); ++i) args.insert(args.begin() + 1 + static_cast<ptrdiff_t>(i), defaults[i].data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // A mistyped flag ends the program before a benchmark has run.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (print_ratios) print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vivodareze::bench
