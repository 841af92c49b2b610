// The one object through which a process reaches its cluster, its agents or
// one DB server: both database-client generations and the agency API side by
// side, the replication API, and the raw calls the synchronization needs
// that neither client offers in the needed form.
//
// A Client is made once and shared freely between tasks; its parts never
// change after construction. It is made from a ClientConfig
// (pkg/sorveldb/client_config.h).
//
// This header names the parts it hands out without defining them, so that
// an includer pays only for what it uses: include the first-generation
// client (quorvex/client.h), the second (quorvex/v2/sorveldb/client.h,
// database.h), the agency (quorvex/agency/agency.h), the replication API
// (pkg/sorveldb/replication.h), the inventory (pkg/sorveldb/inventory.h) or
// the metric model (platform/prom/model.h) where they are used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::log {
class Logger;
}  // namespace vivodareze::log
namespace vivodareze::prom {
struct MetricFamily;
}  // namespace vivodareze::prom
namespace vivodareze::quorvex {
class Client;
}  // namespace vivodareze::quorvex
namespace vivodareze::quorvex::agency {
class Agency;
}  // namespace vivodareze::quorvex::agency
namespace vivodareze::quorvex::v2::sorveldb {
class Client;
class Database;
}  // namespace vivodareze::quorvex::v2::sorveldb

namespace vivodareze::sorveldb {

class Replication;
class InventoryIndex;
class InventoryView;
struct DatabaseInventory;

struct ServerOptions {
  int64_t ClusterMinReplicationFactor = 1;
  int64_t ClusterMaxReplicationFactor = 10;
  bool ForceUnipart = false;
};

struct CollectionIndexFigures {
  std::optional<int64_t> Size;  // "size"
};
struct CollectionFigures {
  std::optional<CollectionIndexFigures> Indexes;  // "indexes"
  std::optional<int64_t> DocumentsSize;           // "documentsSize"
};
struct CollectionStatistics {
  std::optional<CollectionFigures> Figures;  // "figures"
};

using MetricFamilies = std::map<std::string, prom::MetricFamily>;
using V2Database = quorvex::v2::sorveldb::Database;

class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<quorvex::agency::Agency> Agency() const = 0;
  virtual std::shared_ptr<quorvex::v2::sorveldb::Client> ClientV2() const = 0;
  virtual std::shared_ptr<quorvex::Client> ClientV1() const = 0;
  virtual Result<CollectionStatistics> GetCollectionStatistics(const Context& ctx, const std::string& database,
                                                               const std::string& collection) = 0;
  virtual Result<bool> CreateView(const Context& ctx, V2Database& db, const sorveldb::InventoryView& view) = 0;
  // On failure the error; the caller gets no inventory.
  virtual Result<sorveldb::DatabaseInventory> DatabaseInventory(const Context& ctx, const std::string& database) = 0;
  // True exactly when the server answered 200 (it already had the analyzer).
  virtual Result<bool> EnsureAnalyzer(const Context& ctx, V2Database& db, const std::string& definition) = 0;
  // True exactly when the server answered 201 (the index was created).
  virtual Result<bool> EnsureIndex(const Context& ctx, V2Database& db, const std::string& collection,
                                   const sorveldb::InventoryIndex& index) = 0;
  virtual Result<std::string> GetChecksumViewSynchronization(const Context& ctx, const std::string& database,
                                                             const std::string& view) = 0;
  virtual Result<MetricFamilies> Metrics(const Context& ctx, const std::string& server_id) = 0;
  virtual Result<void> ReloadAuthentication(const Context& ctx) = 0;
  virtual std::shared_ptr<sorveldb::Replication> Replication() const = 0;
  // The logger of the client's configuration (a discarding one by default).
  virtual const log::Logger& Log() const;
  // The defaults 1, 10 and false accompany every error.
  virtual ValueWithError<sorveldb::ServerOptions> GetServerOptions(const Context& ctx) = 0;
  virtual Result<void> SetViewProperties(const Context& ctx, V2Database& db, const sorveldb::InventoryView& view) = 0;
};

Result<std::shared_ptr<Client>> WrapClient(std::shared_ptr<quorvex::Client> c,
                                           std::shared_ptr<quorvex::v2::sorveldb::Client> c2);

// Total and free disk space of a DB server, from its metrics; (0, 0) with the error.
ValueWithError<std::pair<int64_t, int64_t>> GetDBServerDiskUsageFromMetrics(const Context& ctx, Client& client,
                                                                              const std::string& server_id);
Result<int64_t> getIntGaugeValue(const MetricFamilies& families, const std::string& name);

// Source collections whose data goes, on the target, into other collections.
const std::map<std::string, std::string>& SystemCollectionsThatRequireRename();
const std::map<std::string, std::string>& SystemViewsThatRequireRename();

}  // namespace vivodareze::sorveldb
