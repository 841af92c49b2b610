/*
 * Keeps metric values in memory and turns them into sorted families on request. A collector joins
 * a metric to its name, help and type, and shares ownership of it with the code that updates it.
 * The registry stores collectors after checking their names, and Gather asks each for its current
 * values. Updating a counter or gauge touches an atomic and not the registry's lock.
 */
#include "platform/prom/metric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/prom/summary.h"

namespace vivodareze::prom {

std::string Opts::FullName() const {
  std::string out;
  // The separator goes in only when something precedes it: "a", "" and "b" give "a_b", with no
  // doubled or leading underscore.
  for (const std::string* part : {&namespace_, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

void Counter::Add(double v) {
  // Written as a negated comparison so that NaN is refused as well; v < 0 would let it through,
  // and the total would stay NaN from then on.
  if (!(v >= 0)) return;
  // The addition is atomic, so concurrent adds are not lost; relaxed order promises nothing about
  // other memory.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Gauge::Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }

void AbortOnLabelMismatch(size_t want, size_t got) {
  std::fprintf(stderr, "inconsistent label cardinality: expected %zu label values but got %zu\n", want, got);
  std::abort();
}

// ---- Collectors ----

namespace {

// Pairs names and values by position and stops at the shorter list.
std::vector<LabelPair> Labels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::vector<LabelPair> out;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) out.push_back({names[i], values[i]});
  return out;
}

template <class M>
class SingleCollector : public Collector {
 public:
  SingleCollector(Opts opts, MetricType type, std::shared_ptr<M> m)
      : opts_(std::move(opts)), type_(type), m_(std::move(m)) {}
  std::vector<std::string> Names() const override { return {opts_.FullName()}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{opts_.FullName(), opts_.help, type_, {}};
    // A summary's snapshot is already a whole Metric, while counters and gauges give one number to
    // wrap. The choice is made at compile time, as each type has only its own accessor here.
    if constexpr (std::is_same_v<M, Summary>) {
      f.metrics.push_back(m_->Snapshot());
    } else {
      Metric metric;
      metric.value = m_->Value();
      f.metrics.push_back(std::move(metric));
    }
    out.push_back(std::move(f));
  }

 private:
  Opts opts_;
  MetricType type_;
  std::shared_ptr<M> m_;
};

template <class V>
class VecCollector : public Collector {
 public:
  VecCollector(Opts opts, MetricType type, std::shared_ptr<V> v)
      : opts_(std::move(opts)), type_(type), v_(std::move(v)) {}
  std::vector<std::string> Names() const override { return {opts_.FullName()}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{opts_.FullName(), opts_.help, type_, {}};
    // For counter and gauge vectors, ForEach holds the vector's mutex during this callback, so the
    // callback must not look up a child in the same vector: the mutex is not recursive. Reading
    // label_names() takes no lock.
    v_->ForEach([&](const std::vector<std::string>& values, const auto& child) {
      Metric metric;
      if constexpr (std::is_same_v<V, SummaryVec>) {
        metric = child.Snapshot();
      } else {
        metric.value = child.Value();
      }
      metric.labels = Labels(v_->label_names(), values);
      f.metrics.push_back(std::move(metric));
    });
    // A vector with no children yet still yields its family, with an empty metric list.
    out.push_back(std::move(f));
  }

 private:
  Opts opts_;
  MetricType type_;
  std::shared_ptr<V> v_;
};

}  // namespace

std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Counter> m) {
  return std::make_shared<SingleCollector<Counter>>(opts, MetricType::kCounter, std::move(m));
}
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Gauge> m) {
  return std::make_shared<SingleCollector<Gauge>>(opts, MetricType::kGauge, std::move(m));
}
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Summary> m) {
  return std::make_shared<SingleCollector<Summary>>(opts, MetricType::kSummary, std::move(m));
}
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<CounterVec> m) {
  return std::make_shared<VecCollector<CounterVec>>(opts, MetricType::kCounter, std::move(m));
}
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<GaugeVec> m) {
  return std::make_shared<VecCollector<GaugeVec>>(opts, MetricType::kGauge, std::move(m));
}
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<SummaryVec> m) {
  return std::make_shared<VecCollector<SummaryVec>>(opts, MetricType::kSummary, std::move(m));
}

// ---- Registry ----

Result<void> Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Failure(New("nil collector"));
  // Asked before locking, so collector code does not run under the registry's mutex.
  std::vector<std::string> names = c->Names();
  std::lock_guard lock(mu_);
  for (const std::string& name : names) {
    if (!IsValidMetricName(name)) return Failure(Errorf("\"{}\" is not a valid metric name", name));
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      return Failure(Errorf("duplicate metrics collector registration attempted: \"{}\"", name));
    }
  }
  // Reached only after every name has passed, so a refused collector leaves the registry
  // unchanged.
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return {};
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Only the pointers are copied under the lock. Collecting then runs without it, so a slow
    // collector does not hold up registration.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) c->Collect(out);
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : out) {
    // Compares label by label, name before value, so metrics with the same label names are ordered
    // by the first label's value, then the next.
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) { return std::tie(x.name, x.value) < std::tie(y.name, y.value); });
    });
  }
  return out;
}

Registry& DefaultRegistry() {
  // The initialiser runs once even if several threads make the first call together, so the process
  // collector is registered a single time. The registry is never deleted, so destructors run at
  // exit can still use it.
  static Registry* r = [] {
    auto* reg = new Registry();  // lives for the whole process
    (void)reg->Register(NewProcessCollector());
    return reg;
  }();
  return *r;
}

}  // namespace vivodareze::prom
