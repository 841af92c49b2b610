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
#include <string>

#include "platform/runtime/context.h"
#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/sorveldb/server_info.h"
#include "quorvex/v2/sorveldb/server_mode.h"
#include "quorvex/v2/sorveldb/version_info.h"

namespace vivodareze::sorveldb {

class Client {
 public:
  explicit Client(std::shared_ptr<connection::Connection> conn) : connection_(std::move(conn)) {}

  const std::shared_ptr<connection::Connection>& Connection() const { return connection_; }

  Result<VersionInfo> Version(const Context& ctx);
  Result<VersionInfo> VersionWithOptions(const Context& ctx, const GetVersionOptions* opts);
  // "Undefined" together with the error on failure.
  std::pair<sorveldb::ServerRole, Error> ServerRole(const Context& ctx);
  Result<std::string> ServerID(const Context& ctx);
  Result<ClusterHealth> Health(const Context& ctx);
  Result<sorveldb::ServerMode> ServerMode(const Context& ctx);
  Result<void> SetServerMode(const Context& ctx, const sorveldb::ServerMode& mode);
  Result<LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* opts);
  Result<void> SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts);

 private:
  std::shared_ptr<connection::Connection> connection_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<connection::Connection> conn);

// "server, version 3.11.4", then one "key: value" line per detail, sorted.
std::string VersionString(const VersionInfo& info);

}  // namespace vivodareze::sorveldb
