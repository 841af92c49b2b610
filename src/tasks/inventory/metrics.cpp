/*
 * Hands out the counters of the inventory tasks, each registered under the component "tasks" on
 * first use. Every accessor keeps its counter in a function-local static, so registration runs
 * once even when several threads make the first call together. The static also holds the shared
 * pointer, so the returned reference stays valid while the program runs.
 */
#include "tasks/inventory/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::tasks::inventory {
namespace {

std::shared_ptr<prom::Counter> Counter(std::string_view name, std::string_view help) {
  return metrics::MustRegisterCounter("tasks", name, help);
}

}  // namespace

prom::Counter& ReceiveInventoryUpdates() {
  static auto c = Counter("receive_inventory_updates", "Number of inventory updates received");
  return *c;
}

// Counts complete applications, not distinct updates: applying an update again after lost shards
// adds one more, so this can exceed the number received.
prom::Counter& ReceiveInventoryUpdatesProcessed() {
  static auto c = Counter("receive_inventory_updates_processed", "Number of inventory updates processed");
  return *c;
}

prom::Counter& ReceiveInventoryUpdatesUnprocessed() {
  static auto c =
      Counter("receive_inventory_updates_unprocessed", "Number of inventory updates unprocessed due to error");
  return *c;
}

prom::Counter& ReplicationFactorTooHigh() {
  static auto c = Counter("replication_factor_too_high",
                                    "Number of times a collection is created that wants a larger replication factor "
                                    "than there are dbservers in the cluster");
  return *c;
}

prom::Counter& ReplicationFactorOne() {
  static auto c =
      Counter("replication_factor_1", "Number of times a collection is created that wants a replication factor of 1");
  return *c;
}

prom::Counter& SendInventoryUpdates() {
  static auto c = Counter("send_inventory_updates", "Number of inventory updates sent");
  return *c;
}

}  // namespace vivodareze::tasks::inventory
