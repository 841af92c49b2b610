// The metrics of the sync master (component "master"), registered once per
// process and shared by every SyncMaster in it.
#pragma once

#include <memory>

#include "platform/prom/metric.h"
#include "platform/prom/summary.h"

namespace vivodareze::services::syncmaster {

// The storage counters share the labels "op" ("load", "save", "delete"),
// "result" ("success", "failure") and "kind" (for a load "empty",
// "non-empty", "client" or "readkey"; for a save or delete "", "client",
// "writekey" or "deletekeys").
struct MasterMetrics {
  std::shared_ptr<prom::CounterVec> directMQStorage;
  std::shared_ptr<prom::CounterVec> mqStorage;
  std::shared_ptr<prom::Gauge> synchronizationClientCertificateExpirationDays;
  std::shared_ptr<prom::GaugeVec> synchronizationIncoming;        // label status
  std::shared_ptr<prom::GaugeVec> synchronizationIncomingShards;  // label status
  std::shared_ptr<prom::Summary> synchronizationIncomingShardsDelay;
  std::shared_ptr<prom::CounterVec> synchronizationUpdateIncomingTasks;       // label status
  std::shared_ptr<prom::CounterVec> synchronizationUpdateIncomingShardTasks;  // label status
  std::shared_ptr<prom::GaugeVec> synchronizationOutgoing;                    // label status
  std::shared_ptr<prom::GaugeVec> synchronizationOutgoingShards;              // label status
  std::shared_ptr<prom::Summary> synchronizationOutgoingShardsDelay;
  std::shared_ptr<prom::CounterVec> synchronizationUpdateOutgoingTasks;       // label status
  std::shared_ptr<prom::CounterVec> synchronizationUpdateOutgoingShardTasks;  // label status
  std::shared_ptr<prom::CounterVec> synchronizationStorage;
  std::shared_ptr<prom::Counter> synchronizationUpdateState;
  std::shared_ptr<prom::Counter> taskAssignedToUnpreferredWorker;
  std::shared_ptr<prom::CounterVec> taskStorage;
  std::shared_ptr<prom::Gauge> workers;
  std::shared_ptr<prom::Counter> workerRegistrations;
  std::shared_ptr<prom::Counter> workerUnregistrations;
  std::shared_ptr<prom::CounterVec> workerStorage;
  std::shared_ptr<prom::CounterVec> workerCA;
  // Labels "op" ("register", "update", "unregister") and "result"
  // ("success", "failed").
  std::shared_ptr<prom::CounterVec> workerRegistration;
};

// Registers the metrics on first use; NewSyncMaster uses it, so they exist
// from the master's start on.
const MasterMetrics& PackageMetrics();

}  // namespace vivodareze::services::syncmaster
