/*
 * Pins the registered metrics of the sync master to a table written out by hand, so that a changed
 * name, type, help text or label list shows up as a failing test. The test triggers the
 * registration, reads back the registry and compares in both directions: a count finds metrics the
 * table lacks, and a lookup per row finds those the registry lacks. A deliberate change to a
 * metric therefore has to be made in the table too.
 */
#include "services/syncmaster/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace vivodareze::services::syncmaster {
namespace {

// The name is the short one, without the component prefix; type is the registry's upper-case text,
// such as "GAUGE".
struct Row {
  std::string name, type, help;
  std::vector<std::string> labels;
};

// Objects at namespace scope in one file are constructed from top to bottom. Both label lists must
// stay above kGolden, which copies them into its rows while it is being built.
const std::vector<std::string> kStorage{"op", "result", "kind"};
const std::vector<std::string> kStatus{"status"};

// The reference of component "master", as operators and dashboards know it.
const std::vector<Row> kGolden{
    {"direct_mq_storage", "COUNTER", "Number of times direct MQ info is stored, loaded into/from the agency", kStorage},
    {"mq_storage", "COUNTER", "Number of times message queue info is stored, loaded into/from the agency", kStorage},
    {"synchronization_client_certificate_expiration_days", "GAUGE",
     "Number of days until master client certificate expiration", {}},
    {"synchronization_incoming", "GAUGE",
     "Number of incoming synchronization configurations (always 0 or 1) (per status)", kStatus},
    {"synchronization_incoming_shards", "GAUGE", "Number of shards configured for incoming synchronization (per status)",
     kStatus},
    {"synchronization_incoming_shards_delay", "SUMMARY",
     "Delay (in sec) of shards configured for incoming synchronization", {}},
    {"synchronization_update_incoming_tasks", "COUNTER",
     "Number of times tasks are checked for an incoming synchronization configuration (per status)", kStatus},
    {"synchronization_update_incoming_shard_tasks", "COUNTER",
     "Number of times tasks are checked for shards configurated for incoming synchronization (per status)", kStatus},
    {"synchronization_outgoing", "GAUGE", "Number of outgoing synchronization targets (per status)", kStatus},
    {"synchronization_outgoing_shards", "GAUGE", "Number of shards configured for outgoing synchronization (per status)",
     kStatus},
    {"synchronization_outgoing_shards_delay", "SUMMARY",
     "Delay (in sec) of shards configured for outgoing synchronization", {}},
    {"synchronization_update_outgoing_tasks", "COUNTER",
     "Number of times tasks are checked for an outgoing synchronization target (per status)", kStatus},
    {"synchronization_update_outgoing_shard_tasks", "COUNTER",
     "Number of times tasks are checked for a shard configured for outgoing synchronization (per status)", kStatus},
    {"synchronization_storage", "COUNTER",
     "Number of times synchronization info is stored, loaded into/from the agency", kStorage},
    {"synchronization_update_state", "COUNTER", "Number of times synchronization info is updated", {}},
    {"task_assigned_to_unpreferred_worker", "COUNTER",
     "Number of times a task is assigned to a worker that is not on the preferred host", {}},
    {"task_storage", "COUNTER", "Number of times task info is stored, loaded into/from the agency", kStorage},
    {"workers", "GAUGE", "Current number of registered workers", {}},
    {"worker_registrations", "COUNTER", "Total number of registration calls made by workers", {}},
    {"worker_unregistrations", "COUNTER", "Total number of unregistration calls made by workers", {}},
    {"worker_storage", "COUNTER", "Number of times worker registration info is stored, loaded into/from the agency",
     kStorage},
    {"worker_ca", "COUNTER", "Number of times workers' CA info is stored/loaded into/from the agency", kStorage},
    {"worker_registration", "COUNTER", "Number of times worker registration info is registered, updated, unregistered",
     {"op", "result"}},
};

// Neither direction is enough alone. With 23 rows and a 24th metric registered, each lookup would
// still succeed and only the count would differ; with one metric renamed, the count would still
// match and the lookup would fail.
TEST(MasterMetricsTest, TheMasterComponentRegistersExactlyTheGoldenTable) {
  (void)PackageMetrics();
  // Read after PackageMetrics has run, since the metrics are registered on its first call.
  auto registered = metrics::RegisteredMetrics();
  size_t masterRows = 0;
  // Other components may have metrics in the same process, so the rows are filtered before they
  // are counted.
  for (const auto& [full, info] : registered) masterRows += info.Component == "master" ? 1 : 0;
  // EXPECT rather than ASSERT, so the loop still runs after a wrong count and can name the row
  // that is missing.
  EXPECT_EQ(masterRows, kGolden.size()) << "a metric of component master that the table does not know";

  for (const Row& row : kGolden) {
    SCOPED_TRACE(row.name);
    auto it = registered.find("vivodareze_master_" + row.name);
    // Must stop the test here: the lines below dereference the iterator, which is undefined for
    // end().
    ASSERT_NE(it, registered.end());
    EXPECT_EQ(it->second.Component, "master");
    EXPECT_EQ(it->second.Name, row.name);
    EXPECT_EQ(it->second.Type, row.type);
    EXPECT_EQ(it->second.Help, row.help);
    // Compared in order; a metric without labels must give an empty list.
    EXPECT_EQ(it->second.Labels, row.labels);
  }
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
