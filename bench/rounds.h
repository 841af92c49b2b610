// Rounds that set a figure against its reference in the same run: a busy
// moment of a shared machine then falls on both sides of a ratio, not on
// one only. Two ways:
// - AlternateRounds times the measured code and its reference in a few
//   rounds inside one benchmark, alternating which goes first, and keeps
//   the median of the rounds' ratios with their range;
// - RunInRounds runs every benchmark of the program several times with
//   Google Benchmark's random interleaving, so that the k-th repetition of
//   each runs in the k-th round (RatioReporter::RoundRatios pairs them).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace vivodareze::bench {

class RatioReporter;

double SecondsSince(std::chrono::steady_clock::time_point start);

// Seconds `f` takes `n` times over; 0 when `f` answers false once (a
// failed reference has no figure).
template <class F>
double SecondsFor(int64_t n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, bool>) {
      if (!f()) return 0;
    } else {
      f();
    }
  }
  return SecondsSince(start);
}

// The median of some figures (the mean of the middle two of an even count);
// 0 for none.
double Median(std::vector<double> v);

// The median of a set of ratios and their range.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
std::optional<Spread> SpreadOf(std::vector<double> v);

struct Alternated {
  Spread ratio;            // reference seconds / measured seconds
  double measured_seconds;  // the median of one round's
};

// `rounds` rounds of `per_round` calls of each, the measured code first in
// even rounds and the reference first in odd ones.
template <class Measured, class Reference>
Alternated AlternateRounds(int rounds, int per_round, Measured&& measured, Reference&& reference) {
  std::vector<double> ratios, seconds;
  for (int round = 0; round < rounds; ++round) {
    double m = 0, r = 0;
    if (round % 2 == 0) {
      m = SecondsFor(per_round, measured);
      r = SecondsFor(per_round, reference);
    } else {
      r = SecondsFor(per_round, reference);
      m = SecondsFor(per_round, measured);
    }
    if (m > 0) ratios.push_back(r / m);
    seconds.push_back(m);
  }
  return {SpreadOf(std::move(ratios)).value_or(Spread{}), Median(std::move(seconds))};
}

// Defaults for a program whose figures are set against references run as
// benchmarks of their own; 0 leaves Google Benchmark's default.
struct Rounds {
  int repetitions = 0;  // with random interleaving when more than one
  double min_time = 0;  // seconds each repetition runs at least
  double min_warmup_time = 0;
};

// The benchmark program's main: runs the benchmarks the command line
// selects through `reporter` with `rounds` as defaults (flags given on the
// command line win), then calls `print_ratios` with what the reporter
// kept. Answers the process's exit status.
int RunInRounds(int argc, char** argv, const Rounds& rounds, RatioReporter& reporter,
                const std::function<void()>& print_ratios);

}  // namespace vivodareze::bench
