// The one object through which a process reaches its cluster, its agents or
// one DB server: both database-client generations and the agency API side by
// side, the replication API, and the raw calls the synchronization needs
// that neither client offers in the needed form.
//
// A Client is made once and shared freely between tasks; its parts never
// change after construction. Credentials are asked of the ClientAuthProvider
// each time they are needed, so a JWT secret changed at run time is picked
// up: a request answered 401 is repeated once with the new credentials.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sorveldb/inventory.h"
#include "pkg/sorveldb/replication.h"
#include "platform/httpclient/transport.h"
#include "platform/prom/model.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "quorvex/agency/agency.h"
#include "quorvex/client.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {

// The source of credentials; must be safe for concurrent use.
class ClientAuthProvider {
 public:
  virtual ~ClientAuthProvider() = default;
  // Empty when no secret is configured.
  virtual std::string GetJWTSecret() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual std::string GetUserName() const = 0;
  virtual void SetJWTSecret(std::string secret) = 0;
};

struct ClientConfig {
  std::shared_ptr<ClientAuthProvider> Auth;
  bool TryReAuth = false;
  std::vector<std::string> Endpoints;
  std::shared_ptr<httpclient::Transport> Transport;
  Duration SynchronizeEndpointsInterval{0};
  bool UseAgencyConnection = false;
  // Carried only; TLS reaches both clients through Transport.
  std::optional<httpclient::TLSSettings> TLSConfig;
  // The largest document size of the configuration: the bound on one
  // document the replication calls accept (zero: their default).
  int64_t MaxDocumentSize = 0;
  // Where the client notes what it read but could not use (an unknown
  // replication state of an inventory); discarded when not given.
  log::Logger Log;

  // The repeat decision after a first-generation attempt: true when it was
  // refused with 401 and credentials different from those in use could be
  // set on the connection.
  bool Repeat(quorvex::Connection* conn, const quorvex::ResponsePtr& response, const Error& err) const;
  // "bearer <token>" for the current secret (stored back), "" without one.
  Result<std::string> generateJWT() const;
  Result<std::shared_ptr<quorvex::v2::connection::Authentication>> getAuthenticationV2(const Context& ctx,
                                                                          quorvex::v2::connection::Connection* conn) const;
};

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
using V2Database = ::vivodareze::quorvex::v2::sorveldb::Database;

class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<quorvex::agency::Agency> Agency() const = 0;
  virtual std::shared_ptr<::vivodareze::quorvex::v2::sorveldb::Client> ClientV2() const = 0;
  virtual quorvex::ClientPtr ClientV1() const = 0;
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
  virtual const log::Logger& Log() const {
    static const log::Logger discard;
    return discard;
  }
  // The defaults 1, 10 and false accompany every error.
  virtual ValueWithError<sorveldb::ServerOptions> GetServerOptions(const Context& ctx) = 0;
  virtual Result<void> SetViewProperties(const Context& ctx, V2Database& db, const sorveldb::InventoryView& view) = 0;
};

Result<std::shared_ptr<Client>> InitSorvelDBClient(const ClientConfig& config);
Result<std::shared_ptr<Client>> WrapClient(quorvex::ClientPtr c, std::shared_ptr<::vivodareze::quorvex::v2::sorveldb::Client> c2);

// Total and free disk space of a DB server, from its metrics; (0, 0) with the error.
ValueWithError<std::pair<int64_t, int64_t>> GetDBServerDiskUsageFromMetrics(const Context& ctx, Client& client,
                                                                              const std::string& server_id);
Result<int64_t> getIntGaugeValue(const MetricFamilies& families, const std::string& name);

// Source collections whose data goes, on the target, into other collections.
const std::map<std::string, std::string>& SystemCollectionsThatRequireRename();
const std::map<std::string, std::string>& SystemViewsThatRequireRename();

}  // namespace vivodareze::sorveldb
