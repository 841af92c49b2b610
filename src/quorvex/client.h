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
#include "quorvex/connection.h"
#include "quorvex/version.h"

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
  quorvex::Version Version;
  std::map<std::string, record::RawJSON> Details;

  // "<server>, version <version>", then one line "<key>: <value>" per
  // detail, sorted.
  std::string String() const;

  static constexpr auto Fields() {
    using R = VersionInfo;
    return std::tuple{record::MakeField("server", &R::Server, record::kOmitEmpty),
                      record::MakeField("version", &R::Version, record::kOmitEmpty),
                      record::MakeField("details", &R::Details, record::kOmitEmpty)};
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
};

using ClientPtr = std::shared_ptr<Client>;

// "Connection is not set" without a connection.
Result<ClientPtr> NewClient(ClientConfig config);

}  // namespace vivodareze::quorvex
