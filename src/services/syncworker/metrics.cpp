/*
 * Builds the worker's metric set the first time anyone asks for it and hands every caller that
 * same set.
 */
#include "services/syncworker/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::services::syncworker {

WorkerMetrics& Metrics() {
  using metrics::MustRegisterCounterVec;
  using metrics::MustRegisterGaugeVec;
  // A function-local static is initialized once even when threads race here, so this function
  // registers no metric name twice.
  static WorkerMetrics m{
      .task_starts = MustRegisterCounterVec("worker", "task_starts", "Number of StartTask requests", {"tasktype"}),
      .task_stops = MustRegisterCounterVec("worker", "task_stops", "Number of StopTask requests", {"tasktype"}),
      .task_phase = MustRegisterGaugeVec("worker", "task_phase", "Number of tasks in a specific phase", {"phase"}),
      .task_errors =
          MustRegisterCounterVec("worker", "task_errors", "Number of tasks resulting in an error", {"tasktype"}),
  };
  return m;
}

}  // namespace vivodareze::services::syncworker
