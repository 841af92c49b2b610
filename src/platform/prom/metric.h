// Counters and gauges, single and labelled, and the registry that gathers
// them. Summaries (platform/prom/summary.h) build on this.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/prom/model.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::prom {

// Something the registry gathers families from.
class Collector {
 public:
  virtual ~Collector() = default;
  // The full names of the families this collector yields (checked for
  // uniqueness at registration).
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// Name and help of a metric; the full name joins namespace, subsystem and
// name with "_", leaving out empty parts.
struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  std::string FullName() const;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Adds v; a negative v is ignored (a counter only goes up).
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A metric family whose children differ by label values.
template <class T>
class Vec {
 public:
  explicit Vec(std::vector<std::string> label_names) : label_names_(std::move(label_names)) {}
  const std::vector<std::string>& label_names() const { return label_names_; }

  // The child for these values, made on first use; an error when the number of
  // values does not match the label names.
  Result<T*> GetMetricWithLabelValues(const std::vector<std::string>& values);
  // The same, for fixed label sets in code: a wrong count aborts the process.
  T& WithLabelValues(const std::vector<std::string>& values);

  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, child] : children_) fn(values, *child);
  }

 protected:
  virtual std::unique_ptr<T> NewChild() const { return std::make_unique<T>(); }

 private:
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;

// A collector for one metric (or vector) under its options.
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Counter> m);
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<Gauge> m);
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<CounterVec> m);
std::shared_ptr<Collector> MakeCollector(const Opts& opts, std::shared_ptr<GaugeVec> m);

class Registry {
 public:
  // Refuses a collector with an invalid name or a name already registered.
  Result<void> Register(std::shared_ptr<Collector> c);
  // Every family, sorted by name, each metric sorted by its label values.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The process-wide registry; it also holds the process metrics
// (process_cpu_seconds_total, process_open_fds, ...).
Registry& DefaultRegistry();

// A collector of this process's standard metrics, read from /proc.
std::shared_ptr<Collector> NewProcessCollector();

// ---- template implementation ----

[[noreturn]] void AbortOnLabelMismatch(size_t want, size_t got);

template <class T>
Result<T*> Vec<T>::GetMetricWithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != label_names_.size()) {
    return Failure(Errorf("inconsistent label cardinality: expected {} label values but got {}", label_names_.size(),
                          values.size()));
  }
  std::lock_guard lock(mu_);
  auto& child = children_[values];
  if (!child) child = NewChild();
  return child.get();
}

template <class T>
T& Vec<T>::WithLabelValues(const std::vector<std::string>& values) {
  auto r = GetMetricWithLabelValues(values);
  if (!r) AbortOnLabelMismatch(label_names_.size(), values.size());
  return **r;
}

}  // namespace vivodareze::prom
