// The client of one cluster: server version and role, cluster health, server
// mode and log levels, on one connection shared by all its handles.
//
// Every typed operation follows one template: a call function with no
// allowed statuses, the reply decoded into the envelope and the payload
// whatever the status, then the operation's own success status; any other
// status answers a SorvelError whose code is that status, with the
// database's number and message when the body carried them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"
#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/sorveldb/server_info.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"
#include "quorvex/v2/sorveldb/shared/version_info.h"
#include "quorvex/v2/sorveldb/requests.h"

namespace vivodareze::quorvex::v2::sorveldb {

class Database;

struct CreateDatabaseUserOptions {
  std::string UserName;
  std::string Password;
  std::optional<bool> Active;
  record::RawJSON Extra;
  static constexpr auto Fields() {
    using R = CreateDatabaseUserOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("user", &R::UserName, kOmitEmpty | record::kSecret),
                         record::MakeField("passwd", &R::Password, kOmitEmpty | record::kSecret),
                         record::MakeField("active", &R::Active, kOmitEmpty),
                         record::MakeField("extra", &R::Extra, kOmitEmpty));
  }
};

struct CreateDatabaseDefaultOptions {
  record::RawJSON ReplicationFactor;  // see ReplicationFactorJSON
  int64_t WriteConcern = 0;
  std::string Sharding;
  std::string ReplicationVersion;
  static constexpr auto Fields() {
    using R = CreateDatabaseDefaultOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                         record::MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                         record::MakeField("sharding", &R::Sharding, kOmitEmpty),
                         record::MakeField("replicationVersion", &R::ReplicationVersion, kOmitEmpty));
  }
};

struct CreateDatabaseOptions {
  std::vector<CreateDatabaseUserOptions> Users;
  CreateDatabaseDefaultOptions Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("users", &CreateDatabaseOptions::Users, record::kOmitEmpty),
                         record::MakeField("options", &CreateDatabaseOptions::Options));
  }
};

inline constexpr std::string_view AsyncJobStatusDone = "done";
inline constexpr std::string_view AsyncJobStatusPending = "pending";
inline constexpr std::string_view AsyncJobDeleteAll = "all";
inline constexpr std::string_view AsyncJobDeleteSingle = "single";
inline constexpr std::string_view AsyncJobDeleteExpired = "expired";

struct AsyncJobListOptions {
  int64_t Count = 0;
};
struct AsyncJobDeleteOptions {
  std::string JobID;
  std::optional<Time> Stamp;  // absent: the zero time
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(std::shared_ptr<connection::Connection> conn) : connection_(conn), requests_(conn, {}) {}

  // Databases. Handles are made without a request unless said otherwise.
  Result<std::shared_ptr<sorveldb::Database>> Database(const Context& ctx, const std::string& name);
  // False without an error when the database is not there (404).
  Result<bool> DatabaseExists(const Context& ctx, const std::string& name);
  Result<std::vector<std::shared_ptr<sorveldb::Database>>> Databases(const Context& ctx);
  Result<std::vector<std::shared_ptr<sorveldb::Database>>> AccessibleDatabases(const Context& ctx);
  Result<std::shared_ptr<sorveldb::Database>> CreateDatabase(const Context& ctx, const std::string& name,
                                                             const CreateDatabaseOptions* options);

  // Asynchronous jobs.
  Result<std::vector<std::string>> AsyncJobList(const Context& ctx, std::string_view status,
                                                const AsyncJobListOptions* opts);
  Result<std::string> AsyncJobStatus(const Context& ctx, const std::string& job_id);
  Result<bool> AsyncJobCancel(const Context& ctx, const std::string& job_id);
  Result<bool> AsyncJobDelete(const Context& ctx, std::string_view type, const AsyncJobDeleteOptions* opts);

  // Raw requests: any method to any path, the reply unchecked.
  Requests& Raw() { return requests_; }

  const std::shared_ptr<connection::Connection>& Connection() const { return connection_; }

  Result<shared::VersionInfo> Version(const Context& ctx);
  Result<shared::VersionInfo> VersionWithOptions(const Context& ctx, const GetVersionOptions* opts);
  // "Undefined" together with the error on failure.
  ValueWithError<sorveldb::ServerRole> ServerRole(const Context& ctx);
  Result<std::string> ServerID(const Context& ctx);
  Result<ClusterHealth> Health(const Context& ctx);
  Result<sorveldb::shared::ServerMode> ServerMode(const Context& ctx);
  Result<void> SetServerMode(const Context& ctx, const sorveldb::shared::ServerMode& mode);
  Result<LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* opts);
  Result<void> SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts);

 private:
  std::shared_ptr<connection::Connection> connection_;
  Requests requests_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<connection::Connection> conn);

// "server, version 3.11.4", then one "key: value" line per detail, sorted.
std::string VersionString(const shared::VersionInfo& info);

}  // namespace vivodareze::quorvex::v2::sorveldb
