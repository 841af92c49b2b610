// Authentication values. How each kind goes on the wire (a basic header, a
// token fetched from the server, a raw header) is the connection's business;
// these only carry the properties. Passwords and raw values are secrets:
// nothing here prints them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vivodareze::quorvex {

enum class AuthenticationType : int {
  kBasic = 0,
  kJWT = 1,
  kRaw = 2,
};

class Authentication {
 public:
  virtual ~Authentication() = default;
  // A property ("username", "password", "value"); "" for one the kind lacks.
  virtual std::string Get(std::string_view property) const = 0;
  virtual AuthenticationType Type() const = 0;
};

using AuthenticationPtr = std::shared_ptr<const Authentication>;

// User name and password sent with every request.
AuthenticationPtr BasicAuthentication(std::string user_name, std::string password);
// User name and password exchanged for a token before the first request.
AuthenticationPtr JWTAuthentication(std::string user_name, std::string password);
// The whole value of the Authorization header ("bearer <jwt>", say).
AuthenticationPtr RawAuthentication(std::string value);

}  // namespace vivodareze::quorvex
