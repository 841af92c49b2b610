/*
 * Builds the struct of metric handles behind PackageMetrics. The first call registers each metric
 * under one component and keeps the returned shared pointers in a static object; later calls
 * return that same object. Counters of the storage kind go through one helper, so their labels
 * cannot drift apart, while the rest state their type and labels in place. Callers get a const
 * struct, but the pointers lead to metrics that can still be changed, which is how the certificate
 * check in mq_config.cpp sets its gauge.
 */
#include "services/syncmaster/metrics.h"

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace vivodareze::services::syncmaster {
namespace {

// Goes into each registration below. The golden test looks metrics up by full names such as
// "vivodareze_master_workers" and compares the component too, so another value here breaks that
// test and whatever reads the metrics by name.
constexpr const char* kComponent = "master";

// The order counts as well as the names: the golden test compares the labels as a vector, so
// {"op", "kind", "result"} would fail. Building the list on each call leaves no global that must
// be constructed before the first PackageMetrics call.
std::vector<std::string> StorageLabels() { return {"op", "result", "kind"}; }

// Leaves just the name and the help text to the caller. The workerRegistration counter does not
// use it, because it has "op" and "result" but no "kind".
std::shared_ptr<prom::CounterVec> Storage(const char* name, const char* help) {
  return metrics::MustRegisterCounterVec(kComponent, name, help, StorageLabels());
}

}  // namespace

// C++ initialises a function-local static once and makes concurrent first callers wait, so two
// masters starting together do not register a name twice. A new field needs its initialiser at the
// same place as in the struct: a wrong order does not compile, but a forgotten initialiser does
// and leaves a null pointer for the first user to dereference. It also needs a row in the golden
// table of the test.
const MasterMetrics& PackageMetrics() {
  // Designated initialisers run in order, so the metrics are registered in
  // the order of the fields.
  static const MasterMetrics m{
      .directMQStorage =
          Storage("direct_mq_storage", "Number of times direct MQ info is stored, loaded into/from the agency"),
      .mqStorage = Storage("mq_storage", "Number of times message queue info is stored, loaded into/from the agency"),
      .synchronizationClientCertificateExpirationDays =
          metrics::MustRegisterGauge(kComponent, "synchronization_client_certificate_expiration_days",
                                     "Number of days until master client certificate expiration"),
      .synchronizationIncoming = metrics::MustRegisterGaugeVec(
          kComponent, "synchronization_incoming",
          "Number of incoming synchronization configurations (always 0 or 1) (per status)", {"status"}),
      .synchronizationIncomingShards = metrics::MustRegisterGaugeVec(
          kComponent, "synchronization_incoming_shards",
          "Number of shards configured for incoming synchronization (per status)", {"status"}),
      .synchronizationIncomingShardsDelay =
          metrics::MustRegisterSummary(kComponent, "synchronization_incoming_shards_delay",
                                       "Delay (in sec) of shards configured for incoming synchronization"),
      .synchronizationUpdateIncomingTasks = metrics::MustRegisterCounterVec(
          kComponent, "synchronization_update_incoming_tasks",
          "Number of times tasks are checked for an incoming synchronization configuration (per status)",
          {"status"}),
      .synchronizationUpdateIncomingShardTasks = metrics::MustRegisterCounterVec(
          kComponent, "synchronization_update_incoming_shard_tasks",
          "Number of times tasks are checked for shards configurated for incoming synchronization (per status)",
          {"status"}),
      .synchronizationOutgoing = metrics::MustRegisterGaugeVec(
          kComponent, "synchronization_outgoing", "Number of outgoing synchronization targets (per status)",
          {"status"}),
      .synchronizationOutgoingShards = metrics::MustRegisterGaugeVec(
          kComponent, "synchronization_outgoing_shards",
          "Number of shards configured for outgoing synchronization (per status)", {"status"}),
      .synchronizationOutgoingShardsDelay =
          metrics::MustRegisterSummary(kComponent, "synchronization_outgoing_shards_delay",
                                       "Delay (in sec) of shards configured for outgoing synchronization"),
      .synchronizationUpdateOutgoingTasks = metrics::MustRegisterCounterVec(
          kComponent, "synchronization_update_outgoing_tasks",
          "Number of times tasks are checked for an outgoing synchronization target (per status)", {"status"}),
      .synchronizationUpdateOutgoingShardTasks = metrics::MustRegisterCounterVec(
          kComponent, "synchronization_update_outgoing_shard_tasks",
          "Number of times tasks are checked for a shard configured for outgoing synchronization (per status)",
          {"status"}),
      .synchronizationStorage = Storage("synchronization_storage",
                                        "Number of times synchronization info is stored, loaded into/from the agency"),
      .synchronizationUpdateState = metrics::MustRegisterCounter(kComponent, "synchronization_update_state",
                                                                 "Number of times synchronization info is updated"),
      .taskAssignedToUnpreferredWorker = metrics::MustRegisterCounter(
          kComponent, "task_assigned_to_unpreferred_worker",
          "Number of times a task is assigned to a worker that is not on the preferred host"),
      .taskStorage = Storage("task_storage", "Number of times task info is stored, loaded into/from the agency"),
      .workers = metrics::MustRegisterGauge(kComponent, "workers", "Current number of registered workers"),
      .workerRegistrations = metrics::MustRegisterCounter(kComponent, "worker_registrations",
                                                          "Total number of registration calls made by workers"),
      .workerUnregistrations = metrics::MustRegisterCounter(kComponent, "worker_unregistrations",
                                                            "Total number of unregistration calls made by workers"),
      .workerStorage = Storage("worker_storage",
                               "Number of times worker registration info is stored, loaded into/from the agency"),
      .workerCA = Storage("worker_ca", "Number of times workers' CA info is stored/loaded into/from the agency"),
      .workerRegistration = metrics::MustRegisterCounterVec(
          kComponent, "worker_registration",
          "Number of times worker registration info is registered, updated, unregistered", {"op", "result"}),
  };
  // The object lives until static destruction, so callers may keep the reference or a pointer from
  // it instead of asking again.
  return m;
}

}  // namespace vivodareze::services::syncmaster
