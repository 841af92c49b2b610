// The bearer tokens that this data center's leader issues to the other data
// center: 64 lower-case hex characters from 32 random bytes, each with the
// end of its validity and, for a clone, its parent. The list is kept in the
// agency under "directMQTokens" (one key per token) so that a new leader
// honours the tokens of the old one. Tokens are secrets: never logged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster {

// 64 lower-case hexadecimal characters from 32 bytes of the cryptographic
// random source.
Result<std::string> NewHexToken();

inline constexpr const char* kDirectMQTokensStructureVersion = "0.2";

struct DirectMQToken {
  std::string ParentToken;
  record::Timestamp ExpiresAt;

  static constexpr auto Fields() {
    using R = DirectMQToken;
    return record::Table(record::MakeField("parent-token", &R::ParentToken, record::kOmitEmpty | record::kSecret),
                         record::MakeField("expires-at", &R::ExpiresAt));
  }
  // Valid up to and including the instant ExpiresAt.
  bool IsExpired(Time now) const { return record::Timestamp::FromTime(now).After(ExpiresAt); }
};

struct DirectMQTokenList {
  std::string StructureVersion;
  std::map<std::string, DirectMQToken> Tokens;

  static constexpr auto Fields() {
    using R = DirectMQTokenList;
    return record::Table(record::MakeField("structureVersion", &R::StructureVersion),
                         record::MakeField("tokens", &R::Tokens, record::kOmitEmpty));
  }

  struct Issued {
    std::string token;
    DirectMQToken record;
  };
  // A new token valid for ttl.
  Result<Issued> Create(Duration ttl, Time now) const;
  // The token valid for ttl from now; 404 unknown, 400 "token is expired".
  Result<Issued> Renew(const std::string& token, Duration ttl, Time now) const;
  // A child that expires with the parent; 404 unknown, 400 "parent token is expired".
  Result<Issued> Clone(const std::string& parent, Time now) const;
  // Known and not expired; the token is compared in constant time.
  bool IsTokenValid(const std::string& token, Time now) const;
  // Removes the expired tokens and then every token whose parent is gone;
  // answers the removed tokens.
  std::vector<std::string> RemoveExpiredTokens(Time now);
  // Until the earliest expiry (0 when past); fallback when there are no tokens.
  Duration GetMinExpirationDuration(Duration fallback, Time now) const;

 private:
  Result<std::string> createUniqueToken() const;
};

}  // namespace vivodareze::services::syncmaster
