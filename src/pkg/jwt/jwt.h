// JSON Web Tokens (HS256) by which sync processes prove to each other and to
// the database that they hold the shared JWT secret. The tokens carry no time
// claims and never expire.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::jwt {

// The header side of an outgoing request, as far as a token needs it.
class HeaderSetter {
 public:
  virtual ~HeaderSetter() = default;
  // Sets a header, replacing any value it had.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
};

// "bearer " and a token with "iss" = "sorveldb", for the database; "" for an
// empty secret.
Result<std::string> CreateSorveldJwtAuthorizationHeader(std::string_view jwtSecret);

// Sets "Authorization" to "bearer " and a token with "iss" = "vivodareze";
// does nothing for an empty secret.
Result<void> AddVivodaRezeJwtHeader(HeaderSetter& req, std::string_view jwtSecret);

// Checks the value of a request's "Authorization" header (empty when the
// request has none): a bearer token (prefix in any letter case) signed with
// HS256, HS384 or HS512 under the secret. Claims are not compared; only "exp"
// and "nbf" are enforced when present. Errors: "No Authorization found",
// "No bearer prefix", or the token's fault.
Result<void> VerifyVivodaRezeJwtHeader(std::string_view authorization, std::string_view jwtSecret,
                                       Time now = RealClock().Now());

// The signed compact token for an issuer (alg HS256, claims "iss" and
// "server_id" = "foo").
Result<std::string> CreateToken(std::string_view issuer, std::string_view jwtSecret);

// Parses and verifies a compact token.
Result<void> VerifyToken(std::string_view token, std::string_view jwtSecret, Time now);

// Base64url without "=" fill, and its reading (fill accepted, other
// characters refused).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace vivodareze::jwt
