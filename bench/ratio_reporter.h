// Shows the table as Google Benchmark does and keeps every repetition's
// figures by run name, so that the program can print its figures as ratios
// to their references after the table.
//
// A figure is one of the run's counters ("items_per_second", or one the
// benchmark set) or one of:
//   "real_time", "cpu_time"  the time of one iteration, in the run's unit;
//   "cpu_per_iteration"      CPU seconds of one iteration (the whole
//                            process's with MeasureProcessCPUTime).
// A name selects the runs named so or so followed by "/..." (the suffixes
// Google Benchmark adds, such as "/real_time" or "/manual_time").
// Repetitions are kept in the order they ran; where the command line asked
// for aggregates only, a run's median stands for its repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.h"

namespace vivodareze::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  RatioReporter();

  void ReportRuns(const std::vector<Run>& runs) override;

  // The figure of every repetition of the runs `name` selects.
  std::vector<double> Samples(std::string_view figure, std::string_view name) const;
  // Their median; none when no run was kept.
  std::optional<double> Median(std::string_view figure, std::string_view name) const;
  // `a`'s figure over `b`'s, round by round (the k-th repetition of each:
  // with random interleaving they ran in the same round), as a median and
  // range; none when either has no run.
  std::optional<Spread> RoundRatios(std::string_view figure, std::string_view a, std::string_view b) const;

 private:
  using Figures = std::map<std::string, std::vector<double>, std::less<>>;  // by figure
  static void Keep(Figures& into, const Run& run);
  std::vector<double> Select(const std::map<std::string, Figures, std::less<>>& runs, std::string_view figure,
                             std::string_view name) const;

  std::map<std::string, Figures, std::less<>> repetitions_;  // by run name
  std::map<std::string, Figures, std::less<>> medians_;
};

// "  <what, padded to `width`> <median> % (rounds <low>-<high> %)", with
// " goal >= <goal> %" when a goal is given: a ratio as a share, with the
// spread of its rounds.
std::string PercentLine(std::string_view what, const Spread& ratio, double goal = 0, int width = 72);

}  // namespace vivodareze::bench
