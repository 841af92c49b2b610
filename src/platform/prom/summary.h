// Summaries: quantiles over a sliding window, single and labelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/prom/metric.h"
#include "platform/prom/model.h"
#include "platform/runtime/clock.h"

namespace vivodareze::prom {

struct SummaryOpts {
  // Quantile -> allowed error. Defaults to {0.5: 0.05, 0.9: 0.01, 0.99: 0.001}.
  std::map<double, double> objectives{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  // The quantiles cover the observations of the last max_age, kept in
  // age_buckets buckets that expire one by one.
  Duration max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  // Observations each bucket keeps (a uniform sample beyond that).
  size_t bucket_capacity = 2048;
  Clock* clock = nullptr;  // the real clock when null
};

// Quantiles over a sliding window, plus the count and sum of all observations.
class Summary {
 public:
  explicit Summary(SummaryOpts opts = {});
  ~Summary();
  void Observe(double v);
  // The current state as a metric (quantiles NaN while the window is empty).
  Metric Snapshot() const;
  const std::map<double, double>& objectives() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class SummaryVec : public Vec<Summary> {
 public:
  SummaryVec(std::vector<std::string> label_names, SummaryOpts opts)
      : Vec<Summary>(std::move(label_names)), opts_(std::move(opts)) {}

 protected:
  std::unique_ptr<Summary> NewChild() const override { return std::make_unique<Summary>(opts_); }

 private:
  SummaryOpts opts_;
};

// A collector for one summary (or summary vector) under its options.
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Summary> m);
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<SummaryVec> m);

}  // namespace vivodareze::prom
