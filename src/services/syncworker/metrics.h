// The metrics of the component "worker", registered once per process on
// first use; the task service counts them.
#pragma once

#include <memory>

#include "platform/prom/metric.h"

namespace vivodareze::services::syncworker {

struct WorkerMetrics {
  std::shared_ptr<prom::CounterVec> task_starts;  // label "tasktype"
  std::shared_ptr<prom::CounterVec> task_stops;   // label "tasktype"
  std::shared_ptr<prom::GaugeVec> task_phase;     // label "phase"
  std::shared_ptr<prom::CounterVec> task_errors;  // label "tasktype"
};

WorkerMetrics& Metrics();

// The task_phase label value of the tasks admitted to their initial synchronization.
inline constexpr const char* kPhaseIncrementalSync = "incremental_sync";

}  // namespace vivodareze::services::syncworker
