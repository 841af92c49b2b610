// How a Client is made: the endpoints, the transport, and the source of
// credentials. Credentials are asked of the ClientAuthProvider each time they
// are needed, so a JWT secret changed at run time is picked up: a request
// answered 401 is repeated once with the new credentials.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sorveldb/client.h"
#include "platform/httpclient/transport.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"

namespace vivodareze::quorvex {
class Connection;
class Response;
}  // namespace vivodareze::quorvex
namespace vivodareze::quorvex::v2::connection {
class Authentication;
class Connection;
}  // namespace vivodareze::quorvex::v2::connection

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
  bool Repeat(quorvex::Connection* conn, const std::shared_ptr<quorvex::Response>& response, const Error& err) const;
  // "bearer <token>" for the current secret (stored back), "" without one.
  Result<std::string> generateJWT() const;
  Result<std::shared_ptr<quorvex::v2::connection::Authentication>> getAuthenticationV2(const Context& ctx,
                                                                          quorvex::v2::connection::Connection* conn) const;
};

Result<std::shared_ptr<Client>> InitSorvelDBClient(const ClientConfig& config);

}  // namespace vivodareze::sorveldb
