#include "platform/prom/summary.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace vivodareze::prom {

// The window is a ring of age buckets, each covering max_age / age_buckets;
// the oldest bucket is emptied when its time is up, so the quantiles describe
// the observations of (at most) the last max_age. A bucket keeps a uniform
// sample (reservoir) of its observations, each kept value standing for
// seen / kept of them.

struct Summary::State {
  struct AgeBucket {
    std::vector<double> kept;
    uint64_t seen = 0;
  };
  SummaryOpts opts;
  Clock* clock;
  Duration bucket_span;
  mutable std::mutex mu;
  mutable std::vector<AgeBucket> buckets;
  mutable size_t head = 0;       // the bucket new observations go to
  mutable Time head_expires{};  // when the head bucket's span ends
  uint64_t count = 0;
  double sum = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;

  // Advances the ring to now, emptying the buckets whose time passed.
  void Rotate(Time now) const {
    size_t steps = 0;
    while (now >= head_expires && steps <= buckets.size()) {
      head = (head + 1) % buckets.size();
      buckets[head] = AgeBucket{};
      head_expires += bucket_span;
      ++steps;
    }
    if (now >= head_expires) head_expires = now + bucket_span;  // a long idle time
  }

  uint64_t NextRandom() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  }
};

Summary::Summary(SummaryOpts opts) : s_(std::make_unique<State>()) {
  if (opts.age_buckets < 1) opts.age_buckets = 1;
  if (opts.max_age <= Duration::zero()) opts.max_age = std::chrono::minutes(10);
  if (opts.bucket_capacity == 0) opts.bucket_capacity = 1;
  s_->clock = opts.clock ? opts.clock : &RealClock();
  s_->bucket_span = opts.max_age / opts.age_buckets;
  s_->buckets.resize(static_cast<size_t>(opts.age_buckets));
  s_->head_expires = s_->clock->Now() + s_->bucket_span;
  s_->opts = std::move(opts);
}

Summary::~Summary() = default;

const std::map<double, double>& Summary::objectives() const { return s_->opts.objectives; }

void Summary::Observe(double v) {
  Time now = s_->clock->Now();
  std::lock_guard lock(s_->mu);
  s_->Rotate(now);
  s_->count++;
  s_->sum += v;
  if (std::isnan(v)) return;  // counted, but it has no place among the quantiles
  auto& b = s_->buckets[s_->head];
  b.seen++;
  if (b.kept.size() < s_->opts.bucket_capacity) {
    b.kept.push_back(v);
  } else {
    uint64_t j = s_->NextRandom() % b.seen;
    if (j < b.kept.size()) b.kept[j] = v;
  }
}

Metric Summary::Snapshot() const {
  Time now = s_->clock->Now();
  std::lock_guard lock(s_->mu);
  s_->Rotate(now);
  Metric m;
  m.sample_count = static_cast<double>(s_->count);
  m.sample_sum = s_->sum;
  std::vector<std::pair<double, double>> weighted;  // value, weight
  double total = 0;
  for (const auto& b : s_->buckets) {
    if (b.kept.empty()) continue;
    double w = static_cast<double>(b.seen) / static_cast<double>(b.kept.size());
    for (double v : b.kept) weighted.emplace_back(v, w);
    total += static_cast<double>(b.seen);
  }
  std::sort(weighted.begin(), weighted.end());
  for (const auto& [q, err] : s_->opts.objectives) {
    (void)err;
    double value = std::nan("");
    if (!weighted.empty()) {
      double rank = q * total;
      double acc = 0;
      value = weighted.back().first;
      for (const auto& [v, w] : weighted) {
        acc += w;
        if (acc >= rank) {
          value = v;
          break;
        }
      }
    }
    m.quantiles.push_back({q, value});
  }
  return m;
}

}  // namespace vivodareze::prom
