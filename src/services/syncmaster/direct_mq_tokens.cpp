/*
 * Holds the rules for how tokens are made, extended, inherited and dropped, working on the map in
 * memory alone. Creating, renewing and cloning leave the list as it is and return the token with
 * its new record, which the caller has to store; only the removal of expired tokens changes the
 * map. The current time is passed in, so one call judges all tokens by the same instant. Locking
 * is up to the caller.
 */
#include "services/syncmaster/direct_mq_tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "client/status_error.h"
#include "platform/digest/digest.h"

namespace vivodareze::services::syncmaster {

Result<std::string> NewHexToken() {
  unsigned char bytes[32];
  // RAND_bytes answers 1 on success only; with any other result the buffer must not be used as a
  // token.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return Failure(New("random source failed"));
  return digest::Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

// Draws again only if the token is already in the map. A failing random source also ends the loop,
// with its error.
Result<std::string> DirectMQTokenList::createUniqueToken() const {
  while (true) {
    auto token = NewHexToken();
    if (!token || !Tokens.contains(*token)) return token;
  }
}

Result<DirectMQTokenList::Issued> DirectMQTokenList::Create(Duration ttl, Time now) const {
  auto token = createUniqueToken();
  if (!token) return Failure(token.error());
  // The empty parent marks a token that stands on its own, which the search for orphans passes
  // over.
  return Issued{*token, DirectMQToken{"", record::Timestamp::FromTime(now + ttl)}};
}

Result<DirectMQTokenList::Issued> DirectMQTokenList::Renew(const std::string& token, Duration ttl, Time now) const {
  auto it = Tokens.find(token);
  if (it == Tokens.end()) return Failure(client::NotFoundError);
  if (it->second.IsExpired(now)) return Failure(WithMessage(client::BadRequestError, "token is expired"));
  // The parent is kept, so a renewed clone may outlive its parent's expiry but is still removed
  // once the parent is.
  return Issued{token, DirectMQToken{it->second.ParentToken, record::Timestamp::FromTime(now + ttl)}};
}

Result<DirectMQTokenList::Issued> DirectMQTokenList::Clone(const std::string& parent, Time now) const {
  auto it = Tokens.find(parent);
  if (it == Tokens.end()) return Failure(client::NotFoundError);
  if (it->second.IsExpired(now)) return Failure(WithMessage(client::BadRequestError, "parent token is expired"));
  auto token = createUniqueToken();
  if (!token) return Failure(token.error());
  // The expiry is copied at this moment: renewing the parent later does not extend the clone.
  return Issued{*token, DirectMQToken{parent, it->second.ExpiresAt}};
}

bool DirectMQTokenList::IsTokenValid(const std::string& token, Time now) const {
  // Every stored token is compared in full, so the time taken tells nothing
  // about how much of a guess matched.
  const DirectMQToken* found = nullptr;
  for (const auto& [value, record] : Tokens) {
    // The length is compared first, so CRYPTO_memcmp never reads past the end of the shorter
    // string.
    if (value.size() == token.size() && CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0) {
      found = &record;
    }
  }
  return found != nullptr && !found->IsExpired(now);
}

std::vector<std::string> DirectMQTokenList::RemoveExpiredTokens(Time now) {
  std::vector<std::string> removed;
  for (auto it = Tokens.begin(); it != Tokens.end();) {
    if (it->second.IsExpired(now)) {
      removed.push_back(it->first);
      it = Tokens.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return removed;
  bool again = true;
  // One pass may not be enough, as the map is ordered by token and not by descent. If a grandchild
  // sorts before its child, the first pass still finds the child there and keeps the grandchild;
  // the child is erased later in that pass, and the second pass removes the grandchild.
  while (again) {
    again = false;
    for (auto it = Tokens.begin(); it != Tokens.end();) {
      if (!it->second.ParentToken.empty() && !Tokens.contains(it->second.ParentToken)) {
        removed.push_back(it->first);
        it = Tokens.erase(it);
        again = true;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

Duration DirectMQTokenList::GetMinExpirationDuration(Duration fallback, Time now) const {
  if (Tokens.empty()) return fallback;
  // Only a starting value: the map is not empty here, so a real expiry takes its place before the
  // subtraction.
  Time earliest = Time::max();
  for (const auto& [value, record] : Tokens) earliest = std::min(earliest, record.ExpiresAt.ToTime());
  return std::max(Duration(0), earliest - now);
}

}  // namespace vivodareze::services::syncmaster
