/*
 * Keeps the figures of benchmark runs while the console table is printed, and turns them into
 * medians and round-by-round ratios. ReportRuns files each value under its run name and figure,
 * apart for repetitions and for median aggregates. The queries read those maps, so they give
 * results only for runs already reported.
 */
#include "bench/ratio_reporter.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace vivodareze::bench {

RatioReporter::RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void RatioReporter::Keep(Figures& into, const Run& run) {
  for (const auto& [name, counter] : run.counters) into[name].push_back(counter.value);
  into["real_time"].push_back(run.GetAdjustedRealTime());
  into["cpu_time"].push_back(run.GetAdjustedCPUTime());
  // Total CPU seconds over the iterations: 2 s over 1000 gives 0.002. A run without iterations
  // gets no such figure.
  if (run.iterations > 0) into["cpu_per_iteration"].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // A failed run leaves no figures behind but still appears in the table below.
    if (run.error_occurred) continue;
    if (run.run_type == Run::RT_Iteration) {
      Keep(repetitions_[run.run_name.str()], run);
    } else if (run.aggregate_name == "median") {
      Keep(medians_[run.run_name.str()], run);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::vector<double> RatioReporter::Select(const std::map<std::string, Figures, std::less<>>& runs,
                                          std::string_view figure, std::string_view name) const {
  std::vector<double> out;
  for (const auto& [run, figures] : runs) {
    // "copy" selects "copy" and "copy/real_time" but not "copying".
    const bool selected = run == name || (run.size() > name.size() && run.starts_with(name) && run[name.size()] == '/');
    if (!selected) continue;
    if (auto f = figures.find(figure); f != figures.end()) out.insert(out.end(), f->second.begin(), f->second.end());
  }
  return out;
}

std::vector<double> RatioReporter::Samples(std::string_view figure, std::string_view name) const {
  auto v = Select(repetitions_, figure, name);
  // The medians step in per figure and name, only when no repetition has a value.
  return v.empty() ? Select(medians_, figure, name) : v;
}

std::optional<double> RatioReporter::Median(std::string_view figure, std::string_view name) const {
  auto v = Samples(figure, name);
  if (v.empty()) return std::nullopt;
  // Qualified because the member of the same name hides the free function.
  return bench::Median(std::move(v));
}

std::optional<Spread> RatioReporter::RoundRatios(std::string_view figure, std::string_view a,
                                                 std::string_view b) const {
  const auto x = Samples(figure, a), y = Samples(figure, b);
  std::vector<double> ratios;
  // Samples beyond the shorter list have no partner and are left out.
  for (size_t k = 0; k < std::min(x.size(), y.size()); ++k) {
    // Dropping the whole pair avoids dividing by zero and keeps later rounds matched by index.
    if (y[k] > 0) ratios.push_back(x[k] / y[k]);
  }
  return SpreadOf(std::move(ratios));
}

std::string PercentLine(std::string_view what, const Spread& ratio, double goal, int width) {
  // Shares become percentages: a median of 0.873 prints as 87.3.
  std::string line = fmt::format("  {:<{}} {:5.1f} % (rounds {:.0f}-{:.0f} %)", what, width, ratio.median * 100,
                                 ratio.low * 100, ratio.high * 100);
  if (goal > 0) line += fmt::format(" goal >= {:.0f} %", goal * 100);
  return line;
}

}  // namespace vivodareze::bench
