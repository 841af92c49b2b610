/*
 * Creates the process's metrics and remembers a description of each one. The MustRegister
 * functions build a prom metric and pass it to the Register template, which checks the labels,
 * enters the metric in the default prom registry, and then writes a row into a mutex-guarded table
 * that RegisteredMetrics copies out. A registration that fails prints its reason to standard error
 * and aborts, so callers need no error path. The authentication and client metrics are
 * function-local statics, registered once by their first use, which the references at the end
 * force during static initialisation.
 */
#include "metrics/metrics.h"

#include "metrics/client_metrics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vivodareze::metrics {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, MetricInfo> rows;
};

// Built on first call rather than as a global, so metrics registered from static initialisers find
// the table ready whatever the initialisation order.
Table& MetricsTable() {
  static Table* t = new Table();  // lives for the whole process
  return *t;
}

// The common registration step: registry first, then the table.
template <class M>
std::shared_ptr<M> Register(std::string_view component, std::string_view name, std::string_view help,
                            const char* type, std::vector<std::string> labels, std::shared_ptr<M> metric) {
  prom::Opts opts{std::string(kNamespace), std::string(component), std::string(name), std::string(help)};
  // Labels are checked before the registry is touched; for example "a-b" ends the process here.
  for (const std::string& label : labels) {
    if (!prom::IsValidLabelName(label)) {
      std::fprintf(stderr, "Failed to register metric %s: \"%s\" is not a valid label name\n",
                   opts.FullName().c_str(), label.c_str());
      std::abort();
    }
  }
  // The collector shares the metric with the caller, so later changes through the returned pointer
  // show up when the registry is gathered.
  if (auto r = prom::DefaultRegistry().Register(prom::MakeCollector(opts, metric)); !r) {
    std::fprintf(stderr, "Failed to register metric %s: %s\n", opts.FullName().c_str(), r.error().Text().c_str());
    std::abort();
  }
  Table& t = MetricsTable();
  std::lock_guard lock(t.mu);
  // The row is written only after the registry accepted the metric. The labels are moved here,
  // once the check above no longer needs them.
  t.rows[FullName(component, name)] =
      MetricInfo{std::string(component), std::string(name), std::string(help), type, std::move(labels)};
  return metric;
}

}  // namespace

std::string FullName(std::string_view component, std::string_view name) {
  return prom::Opts{std::string(kNamespace), std::string(component), std::string(name), ""}.FullName();
}

std::map<std::string, MetricInfo> RegisteredMetrics() {
  Table& t = MetricsTable();
  std::lock_guard lock(t.mu);
  // The copy is made while the lock is still held, so callers can read it freely while others
  // register.
  return t.rows;
}

std::shared_ptr<prom::Counter> MustRegisterCounter(std::string_view component, std::string_view name,
                                                   std::string_view help) {
  return Register(component, name, help, "COUNTER", {}, std::make_shared<prom::Counter>());
}

std::shared_ptr<prom::CounterVec> MustRegisterCounterVec(std::string_view component, std::string_view name,
                                                         std::string_view help, std::vector<std::string> labels) {
  // The vector gets its own copy of the labels first, because the next line moves them into the
  // table row.
  auto v = std::make_shared<prom::CounterVec>(labels);
  return Register(component, name, help, "COUNTER", std::move(labels), std::move(v));
}

std::shared_ptr<prom::Gauge> MustRegisterGauge(std::string_view component, std::string_view name,
                                               std::string_view help) {
  return Register(component, name, help, "GAUGE", {}, std::make_shared<prom::Gauge>());
}

std::shared_ptr<prom::GaugeVec> MustRegisterGaugeVec(std::string_view component, std::string_view name,
                                                     std::string_view help, std::vector<std::string> labels) {
  auto v = std::make_shared<prom::GaugeVec>(labels);
  return Register(component, name, help, "GAUGE", std::move(labels), std::move(v));
}

std::shared_ptr<prom::Summary> MustRegisterSummary(std::string_view component, std::string_view name,
                                                   std::string_view help,
                                                   std::optional<std::map<double, double>> objectives) {
  prom::SummaryOpts opts;
  // An absent value keeps the defaults of SummaryOpts, whereas a given map replaces them entirely,
  // even when it is empty.
  if (objectives) opts.objectives = std::move(*objectives);
  return Register(component, name, help, "SUMMARY", {}, std::make_shared<prom::Summary>(opts));
}

prom::Counter& AuthFailuresCounter() {
  // Registering the same name twice aborts, so the static makes later calls reuse the first
  // counter.
  static const std::shared_ptr<prom::Counter> c =
      MustRegisterCounter("server", "auth_failures", "Number of failed authentication requests");
  return *c;
}

namespace internal {

// The initialisers are positional and three of them have the same type, so swapping two would
// still compile but count under the wrong name. Label values must be given in the order group,
// addr.
const ClientMetrics& Client() {
  static const ClientMetrics m{
      MustRegisterCounterVec("client", "bytes_out", "The total number of bytes which were sent to the server",
                             {"group", "addr"}),
      MustRegisterCounterVec("client", "bytes_in", "The total number of bytes which were received from the server",
                             {"group", "addr"}),
      MustRegisterCounterVec("client", "failed_closed_connections",
                             "The total number of failed closed connections to the server", {"group", "addr"}),
      MustRegisterGaugeVec("client", "connections", "The total number of connections to the server",
                           {"group", "addr"}),
  };
  return m;
}

}  // namespace internal

namespace {
// Registered when the process starts, so the metrics reference lists them
// (this file is linked into every program that registers a metric).
[[maybe_unused]] prom::Counter& auth_failures_at_start = AuthFailuresCounter();
[[maybe_unused]] const internal::ClientMetrics& client_metrics_at_start = internal::Client();
}  // namespace

}  // namespace vivodareze::metrics
