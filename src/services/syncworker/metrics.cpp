#include "services/syncworker/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::services::syncworker {

WorkerMetrics& Metrics() {
  static WorkerMetrics m{
      .task_starts = metrics::MustRegisterCounterVec("worker", "task_starts", "Number of StartTask requests", {"tasktype"}),
      .task_stops = metrics::MustRegisterCounterVec("worker", "task_stops", "Number of StopTask requests", {"tasktype"}),
      .task_phase = metrics::MustRegisterGaugeVec("worker", "task_phase", "Number of tasks in a specific phase", {"phase"}),
      .task_errors =
          metrics::MustRegisterCounterVec("worker", "task_errors", "Number of tasks resulting in an error", {"tasktype"}),
  };
  return m;
}

}  // namespace vivodareze::services::syncworker
