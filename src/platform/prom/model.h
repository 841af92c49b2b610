// The data model of gathered (or parsed) metrics: families of samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::prom {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// The lower-case word of a type, as the text format writes it ("counter").
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upper_bound = 0;
  double cumulative_count = 0;
};

// One metric of a family: its labels and, by the family's type, its value,
// its summary or its histogram.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;  // counter, gauge, untyped
  // summary and histogram
  double sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;  // summary
  std::vector<Bucket> buckets;      // histogram
  std::optional<int64_t> timestamp_ms;

  // The value of a label, or nothing.
  std::optional<std::string_view> Label(std::string_view name) const;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// Whether a text is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label
// name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__").
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace vivodareze::prom
