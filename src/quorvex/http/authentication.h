// Authentication as a wrapper around a connection, and the connection that
// repeats a request for as long as its repeater asks (to send it again with
// fresh credentials after a 401, say).
//
// User names, passwords and tokens are secrets: nothing here logs them or
// puts them into an error text.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "quorvex/connection.h"

namespace vivodareze::quorvex::http {

// One authentication step of an authenticated connection.
class HTTPAuthentication {
 public:
  virtual ~HTTPAuthentication() = default;
  // Puts the authentication on one request.
  virtual Result<void> Configure(Request& req) = 0;
  // Runs once before the first request, on the unauthenticated connection.
  virtual Result<void> Prepare(const Context& ctx, Connection& conn) = 0;
};

// "Authorization: Basic base64(user:password)".
std::shared_ptr<HTTPAuthentication> NewBasicAuthentication(std::string_view user_name, std::string_view password);
// "Authorization: <value>" unchanged.
std::shared_ptr<HTTPAuthentication> NewRawAuthentication(std::string value);
// A token from POST /_open/auth, then "Authorization: bearer <token>".
std::shared_ptr<HTTPAuthentication> NewJWTAuthentication(std::string user_name, std::string password);

// The step for an authentication value; "Unsupported authentication type %d"
// for a kind it does not know.
Result<std::shared_ptr<HTTPAuthentication>> AuthenticationStepFor(const Authentication& auth);

// A connection that prepares its step once and configures every request.
// "conn is nil" / "auth is nil" without either.
Result<ConnectionPtr> NewAuthenticatedConnection(ConnectionPtr conn, std::shared_ptr<HTTPAuthentication> auth);

// Whether two authentication values authenticate the same way.
bool IsAuthenticationTheSame(const Authentication* a, const Authentication* b);

// "authentication not changed".
extern const Error ErrAuthenticationNotChanged;

class RequestRepeater {
 public:
  virtual ~RequestRepeater() = default;
  // True to send the request again. conn is the repeat connection itself.
  virtual bool Repeat(Connection& conn, const ResponsePtr& resp, const Error& err) = 0;
};

class RepeatConnection : public Connection, public std::enable_shared_from_this<RepeatConnection> {
 public:
  RepeatConnection(ConnectionPtr conn, std::shared_ptr<RequestRepeater> repeat);

  // Sends a fresh clone of req until the repeater is satisfied; the caller's
  // request itself is never sent.
  Result<ResponsePtr> Do(const Context& ctx, Request& req) override;
  std::vector<std::string> Endpoints() const override;
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override;
  // Swaps the connection underneath for one with the new authentication and
  // answers this connection. An authentication equal to the one in use
  // fails with ErrAuthenticationNotChanged and changes nothing: the caller
  // goes on with this connection, which it holds already.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override;
  Result<void> Unmarshal(const RawObject& data, const Target& target) const override;
  Result<void> UpdateEndpoints(std::vector<std::string> endpoints) override;

 private:
  ConnectionPtr Current() const;

  mutable std::mutex mu_;
  AuthenticationPtr auth_;
  ConnectionPtr conn_;
  std::shared_ptr<RequestRepeater> repeat_;
};

std::shared_ptr<RepeatConnection> NewRepeatConnection(ConnectionPtr conn, std::shared_ptr<RequestRepeater> repeat);

}  // namespace vivodareze::quorvex::http
