// Registration of the program's metrics under one naming scheme
// ("vivodareze_<component>_<name>") in the process-wide registry, and the
// table of registered metrics from which the metrics reference is written.
//
//   static auto workers = metrics::MustRegisterGauge("master", "workers", "Number of workers");
//   workers->Set(3);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/metric.h"
#include "platform/prom/summary.h"

namespace vivodareze::metrics {

inline constexpr std::string_view kNamespace = "vivodareze";

// One row of the metrics reference.
struct MetricInfo {
  std::string Component;
  std::string Name;
  std::string Help;
  std::string Type;  // "COUNTER", "GAUGE" or "SUMMARY"
  std::vector<std::string> Labels;
};

// "vivodareze_<component>_<name>".
std::string FullName(std::string_view component, std::string_view name);

// Every registered metric by full name (sorted); a later registration under
// the same name replaces its row.
std::map<std::string, MetricInfo> RegisteredMetrics();

// Each registers a metric in prom::DefaultRegistry() and enters its row in
// the table. A name registered before, or an invalid name, aborts the process.
std::shared_ptr<prom::Counter> MustRegisterCounter(std::string_view component, std::string_view name,
                                                   std::string_view help);
std::shared_ptr<prom::CounterVec> MustRegisterCounterVec(std::string_view component, std::string_view name,
                                                         std::string_view help, std::vector<std::string> labels);
std::shared_ptr<prom::Gauge> MustRegisterGauge(std::string_view component, std::string_view name,
                                               std::string_view help);
std::shared_ptr<prom::GaugeVec> MustRegisterGaugeVec(std::string_view component, std::string_view name,
                                                     std::string_view help, std::vector<std::string> labels);
// objectives: quantile -> allowed error; {0.5: 0.05, 0.9: 0.01, 0.99: 0.001} when absent.
std::shared_ptr<prom::Summary> MustRegisterSummary(std::string_view component, std::string_view name,
                                                   std::string_view help,
                                                   std::optional<std::map<double, double>> objectives = {});

// vivodareze_server_auth_failures: the REST server adds one per failed authentication.
prom::Counter& AuthFailuresCounter();

}  // namespace vivodareze::metrics
