// The metrics of the local cluster service, registered once per process and
// shared by every Cluster in it.
#pragma once

#include <memory>

#include "platform/prom/metric.h"

namespace vivodareze::services::cluster {

struct ClusterMetrics {
  // Component "worker", written by the inventory monitor.
  std::shared_ptr<prom::GaugeVec> activeTaskWorkers;  // label tasktype
  std::shared_ptr<prom::Gauge> unknownShardMasterTasks;
  // Component "cluster".
  std::shared_ptr<prom::Gauge> agents;
  std::shared_ptr<prom::Gauge> dbservers;
  std::shared_ptr<prom::CounterVec> agentsUpdates;     // label result: "success", "none"
  std::shared_ptr<prom::CounterVec> dbserversUpdates;  // label result: "success", "none", "failed"
  std::shared_ptr<prom::CounterVec> serversUpdates;    // label result: "failed"
};

// Registers the metrics on first use.
const ClusterMetrics& PackageMetrics();

}  // namespace vivodareze::services::cluster
