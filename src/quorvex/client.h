// The client of one deployment of the database.
//
// A client holds one connection (after SetAuthentication, the authenticated
// one) and may be used from any number of threads as far as the connection
// allows. With a positive synchronisation interval it keeps the
// connection's endpoint list in step with the cluster's coordinators on a
// thread of its own, which ends when the client is destroyed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/backup.h"
#include "quorvex/cluster_admin.h"
#include "quorvex/connection.h"
#include "quorvex/database.h"
#include "quorvex/jobs.h"
#include "quorvex/replication.h"
#include "quorvex/server_records.h"
#include "quorvex/user.h"
#include "quorvex/v2/sorveldb/shared/version.h"
#include "quorvex/wendle.h"

namespace vivodareze::quorvex {

struct ClientConfig {
  ConnectionPtr Connection;
  // Optional.
  AuthenticationPtr Authentication;
  // 0 or less: no automatic synchronisation.
  Duration SynchronizeEndpointsInterval{0};
  // The clock of the synchronisation's waits; null is the real clock.
  Clock* clock = nullptr;
};

// A log topic to its level.
using LogLevels = std::map<std::string, std::string>;

struct ServerID : record::TextType {
  using TextType::TextType;
};
struct LogLevelsGetOptions {
  quorvex::ServerID ServerID;
};
struct LogLevelsSetOptions {
  quorvex::ServerID ServerID;
};

// The server's version answer.
struct VersionInfo {
  std::string Server;
  v2::sorveldb::shared::Version Version;
  std::map<std::string, record::RawJSON> Details;

  // "<server>, version <version>", then one line "<key>: <value>" per
  // detail, sorted.
  std::string String() const;

  static constexpr auto Fields() {
    using R = VersionInfo;
    return record::Table(record::MakeField("server", &R::Server, record::kOmitEmpty),
                         record::MakeField("version", &R::Version, record::kOmitEmpty),
                         record::MakeField("details", &R::Details, record::kOmitEmpty));
  }
};

class Client {
 public:
  virtual ~Client() = default;
  // The connection the client holds (after SetAuthentication, the
  // authenticated one).
  virtual ConnectionPtr Connection() const = 0;
  virtual Result<void> SynchronizeEndpoints(const Context& ctx) = 0;
  // Asks the coordinators for their endpoints (of one database when given)
  // and hands them to the connection. Answers that say the server cannot
  // tell (forbidden, not implemented, no error number) change nothing.
  virtual Result<void> SynchronizeEndpoints2(const Context& ctx, std::string_view database) = 0;
  virtual Result<LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* opts) = 0;
  virtual Result<void> SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts) = 0;

  // Databases.
  // A handle once the server knows the database.
  virtual Result<DatabasePtr> Database(const Context& ctx, std::string_view name) = 0;
  // False without error when the database does not exist.
  virtual Result<bool> DatabaseExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<DatabasePtr>> Databases(const Context& ctx) = 0;
  virtual Result<std::vector<DatabasePtr>> AccessibleDatabases(const Context& ctx) = 0;
  virtual Result<DatabasePtr> CreateDatabase(const Context& ctx, std::string_view name,
                                             const CreateDatabaseOptions* options) = 0;

  // Server information and administration.
  virtual Result<ServerMode> GetServerMode(const Context& ctx) = 0;
  virtual Result<void> SetServerMode(const Context& ctx, const ServerMode& mode) = 0;
  virtual Result<ServerLogs> Logs(const Context& ctx) = 0;
  virtual Result<void> Shutdown(const Context& ctx, bool remove_from_cluster) = 0;
  virtual Result<void> ShutdownV2(const Context& ctx, bool remove_from_cluster, bool graceful) = 0;
  virtual Result<ShutdownInfo> ShutdownInfoV2(const Context& ctx) = 0;
  // The metrics in the Prometheus text format, as the server wrote them.
  virtual Result<std::string> Metrics(const Context& ctx) = 0;
  // The metrics of one server of a cluster (all of the answering one for "").
  virtual Result<std::string> MetricsForSingleServer(const Context& ctx, std::string_view server_id) = 0;
  virtual Result<ServerStatistics> Statistics(const Context& ctx) = 0;
  virtual Result<VersionInfo> Version(const Context& ctx) = 0;
  // Every error comes with the role "Undefined".
  virtual ValueWithError<quorvex::ServerRole> ServerRole(const Context& ctx) = 0;
  virtual Result<std::string> ServerID(const Context& ctx) = 0;

  // The server's background jobs and hot backups.
  virtual std::shared_ptr<AsyncJobService> AsyncJob() const = 0;
  virtual std::shared_ptr<ClientBackup> Backup() const = 0;
  // Replication batches and inventories.
  virtual std::shared_ptr<quorvex::Replication> Replication() const = 0;
  // Cluster administration; a single server fails with
  // "Cluster expected, found SINGLE server" (412).
  virtual Result<std::shared_ptr<quorvex::Cluster>> Cluster(const Context& ctx) = 0;
  // Server-side application services.
  virtual std::shared_ptr<WendleService> Wendle() const = 0;

  // Users.
  virtual Result<UserPtr> User(const Context& ctx, std::string_view name) = 0;
  // False without error when the user does not exist.
  virtual Result<bool> UserExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<UserPtr>> Users(const Context& ctx) = 0;
  virtual Result<UserPtr> CreateUser(const Context& ctx, std::string_view name, const UserOptions* options) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// "Connection is not set" without a connection.
Result<ClientPtr> NewClient(ClientConfig config);

}  // namespace vivodareze::quorvex
