/*
 * Builds the one set of gauges and counters that the cluster service reports through. The first
 * call of PackageMetrics registers them under the components "worker" and "cluster", and later
 * calls return a reference to the same object. Callers thus share the metric handles and need no
 * set-up step of their own.
 */
#include "services/cluster/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::services::cluster {

const ClusterMetrics& PackageMetrics() {
  // Initialisation of a function-local static runs once, even when several threads make the first
  // call together. The designated initialisers must keep the order in which ClusterMetrics
  // declares its fields.
  static const ClusterMetrics m{
      .activeTaskWorkers = metrics::MustRegisterGaugeVec("worker", "active_task_workers",
                                                         "Number of active task workers", {"tasktype"}),
      .unknownShardMasterTasks = metrics::MustRegisterGauge("worker", "unknown_shard_master_tasks",
                                                            "Number of tasks without a known shard master"),
      .agents = metrics::MustRegisterGauge("cluster", "agents",
                                           "Number of known agents in the local SorvelDB cluster"),
      .dbservers = metrics::MustRegisterGauge("cluster", "dbservers",
                                              "Number of known dbservers in the local SorvelDB cluster"),
      .agentsUpdates = metrics::MustRegisterCounterVec("cluster", "agents_updates",
                                                       "Number of times agents list has been updated", {"result"}),
      .dbserversUpdates = metrics::MustRegisterCounterVec(
          "cluster", "dbservers_updates", "Number of times the DB servers list has been updated", {"result"}),
      .serversUpdates = metrics::MustRegisterCounterVec(
          "cluster", "servers_updates", "The total number of times the servers list have been fetched", {"result"}),
  };
  return m;
}

}  // namespace vivodareze::services::cluster
