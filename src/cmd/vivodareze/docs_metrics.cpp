// The metrics reference, written from the table of registered metrics.
#include <yaml-cpp/yaml.h>

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/vivodareze/docs.h"
#include "metrics/metrics.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/terminal/columns.h"
#include "services/cluster/metrics.h"
#include "services/mqueue/metrics.h"
#include "services/syncmaster/metrics.h"
#include "services/syncworker/metrics.h"
#include "tasks/inventory/metrics.h"
#include "tasks/shard/metrics.h"
#include "tasks/statemachine/metrics.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// The packages register their metrics when first used; the reference lists
// them all, so every package's metrics are registered first.
void RegisterProgramMetrics() {
  // The results are dropped, since the calls are made only for their effect of filling the table.
  // A package that registers lazily and has no call here can be missing from both reference files.
  metrics::AuthFailuresCounter();
  services::mqueue::RegisterMetrics();
  services::cluster::PackageMetrics();
  services::syncmaster::PackageMetrics();
  services::syncworker::Metrics();
  sorveldb::AgencyUnavailableCounters();
  sorveldb::CoordinatorUnavailableCounters();
  sorveldb::DBServerUnavailableCounters();
  tasks::inventory::ReceiveInventoryUpdates();
  tasks::inventory::ReceiveInventoryUpdatesProcessed();
  tasks::inventory::ReceiveInventoryUpdatesUnprocessed();
  tasks::inventory::ReplicationFactorTooHigh();
  tasks::inventory::ReplicationFactorOne();
  tasks::inventory::SendInventoryUpdates();
  tasks::shard::DuplicateControlMessagesCounter();
  tasks::shard::FutureControlMessagesCounter();
  tasks::shard::SendOutOfSyncCounter();
  tasks::shard::TopicFullCounter();
  tasks::shard::RestoredDocumentsCounter();
  tasks::shard::RemovedDocumentsCounter();
  tasks::shard::TruncatedCollectionsCounter();
  tasks::shard::DuplicateDataMessagesCounter();
  tasks::shard::FutureDataMessagesCounter();
  tasks::shard::ReceiveOutOfSyncCounter();
  tasks::statemachine::InefficientMessagesCounter();
}

// Every registered metric by full name, sorted.
std::map<std::string, metrics::MetricInfo> ProgramMetrics() {
  // Both generators come through here, so the flag keeps registration to one run per process, even
  // with concurrent callers. Later calls only read the table again.
  static std::once_flag once;
  std::call_once(once, RegisterProgramMetrics);
  return metrics::RegisteredMetrics();
}

}  // namespace

// Builds the whole document in memory as nested maps, from "metrics" to the metric name to its
// attributes, and writes it only once it is complete. Names follow the map's sorted order, so the
// same set of metrics gives the same order in the file.
Result<void> genYAMLMetricsDocs(const std::string& directory) {
  YAML::Emitter y;
  y << YAML::BeginMap;
  auto registered = ProgramMetrics();
  // With no metrics the "metrics" key is left out as well, and the document is an empty map.
  if (!registered.empty()) {
    y << YAML::Key << "metrics" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, info] : registered) {
      y << YAML::Key << name << YAML::Value << YAML::BeginMap;
      // Empty attributes are skipped rather than written as empty values. A metric with only a
      // help text gets the single key "help", and one with no attributes still appears by name
      // with an empty map.
      if (!info.Component.empty()) y << YAML::Key << "component" << YAML::Value << info.Component;
      if (!info.Help.empty()) y << YAML::Key << "help" << YAML::Value << info.Help;
      if (!info.Type.empty()) y << YAML::Key << "type" << YAML::Value << info.Type;
      if (!info.Labels.empty()) y << YAML::Key << "labels" << YAML::Value << info.Labels;
      y << YAML::EndMap;
    }
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  // The emitter does not throw on a wrong sequence of keys, values and map ends but keeps an error
  // state, so one check after the last EndMap covers all the writes above. On failure no file is
  // written.
  if (!y.good()) return Failure(New(y.GetLastError()));
  return WriteDocFile(directory + "/metrics.yaml", std::string(y.c_str()) + "\n");
}

// Collects all the cells first and renders afterwards, because a column's width is known only when
// its longest cell has been seen. Row 0 is the header, and every metric row lists its five cells
// in the header's order.
Result<void> genMarkdownMetricsDocs(const std::string& directory) {
  std::vector<std::vector<std::string>> rows = {{"Name", "Component", "Type", "Description", "Labels"}};
  for (const auto& [name, info] : ProgramMetrics()) {
    rows.push_back({name, info.Component, info.Type, info.Help, fmt::format("{}", fmt::join(info.Labels, ", "))});
  }
  // Sized from the header, so a row with more cells than the header would index past the end of
  // the widths.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], terminal::DisplayWidth(row[i]));
  }
  // Pads by display columns, not bytes, so that text outside ASCII lines up too. The widths are
  // maxima over these same rows, which keeps the unsigned subtraction from wrapping: in a column 9
  // wide, a cell 3 wide gets 6 spaces.
  auto line = [&](const std::vector<std::string>& row) {
    std::string out = "|";
    for (size_t i = 0; i < row.size(); ++i) {
      out += " " + row[i] + std::string(widths[i] - terminal::DisplayWidth(row[i]), ' ') + " |";
    }
    return out + "\n";
  };
  std::string out = "## Available metrics\n\n" + line(rows.front());
  out += "|";
  // The 2 extra dashes stand for the space on either side of a cell, so a column 4 wide gets 6
  // dashes between its bars.
  for (size_t w : widths) out += std::string(w + 2, '-') + "|";
  out += "\n";
  for (size_t r = 1; r < rows.size(); ++r) out += line(rows[r]);
  return WriteDocFile(directory + "/metrics.md", out);
}

}  // namespace vivodareze::cmd::vivodareze
