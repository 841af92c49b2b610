/*
 * Keeps API clients for reuse, one for each digest of endpoints, credentials and connection flags.
 * Get computes the key, drops expired entries, and returns the stored client or builds one. A
 * second digest without the client token, the slot, ties a renewed token to the client it
 * replaces. The maps clients_ and token_keys_ change together under mutex_, and the methods ending
 * in Locked expect the caller to hold it.
 */
#include "client/client_cache.h"

#include <vector>

#include <fmt/format.h>

#include "client/client_http.h"
#include "client/status_error.h"
#include "platform/digest/digest.h"
#include "platform/json/json.h"

namespace vivodareze::client {

namespace {

// Keeps the given order, so "a,b" and "b,a" lead to different cache keys.
std::string Join(const Endpoint& endpoints) {
  std::string out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i) out += ",";
    out += endpoints[i];
  }
  return out;
}

// The key of a client. The identity text holds secrets: it exists only as
// the input of the digest and is never kept or shown.
std::string CacheKey(const Endpoint& endpoints, const Authentication& a, bool fixed, bool insecure) {
  const auto& c = a.TLS.Client;
  std::string identity = c.ClientCertificate + "/" + c.ClientKey + "/" + c.ClientToken + "/" + a.TLS.CACertificate +
                         ":" + a.JWTSecret + ":" + a.Username + ":" + a.Password;
  // Both flags shape the client that gets built, so a caller that verifies certificates never
  // receives a client stored for one that does not.
  std::string text = Join(endpoints) + ":" + identity + ":" + (fixed ? "true" : "false") + ":" +
                     (insecure ? "true" : "false");
  return digest::Sha1Hex(text);
}

Result<std::shared_ptr<API>> CreateClient(const Endpoint& endpoints, bool isInternal, const Authentication& auth,
                                          bool insecureSkipVerify, bool useFixedEndpoints) {
  TLSConfig tls{.InsecureSkipVerify = insecureSkipVerify, .TLSAuth = auth.TLS};
  AuthenticationConfig credentials;
  // Only one kind of credential is passed on: user name first, then JWT secret, then token. With
  // both a user name and a JWT secret set, the secret is left out. The TLS material goes along in
  // each case.
  if (!auth.Username.empty()) {
    credentials.UserName = auth.Username;
    credentials.Password = auth.Password;
  } else if (!auth.JWTSecret.empty()) {
    credentials.JWTSecret = auth.JWTSecret;
  } else {
    credentials.BearerToken = auth.TLS.Client.ClientToken;
  }
  auto c = NewVivodaRezeClient(endpoints, useFixedEndpoints, isInternal, credentials, &tls);
  if (!c) {
    return Failure(WithMessage(c.error(), isInternal ? "can not create internal sorvelsync client"
                                                     : "can not create external sorvelsync client"));
  }
  return c;
}

}  // namespace

// Made for showing: the client key, token, JWT secret and password pass through json::Mask, while
// the certificates and user name appear as they are.
std::string Authentication::String() const {
  const auto& c = TLS.Client;
  return c.ClientCertificate + "/" + json::Mask(c.ClientKey) + "/" + json::Mask(c.ClientToken) + "/" +
         TLS.CACertificate + ":" + json::Mask(JWTSecret) + ":" + Username + ":" + json::Mask(Password);
}

Result<std::shared_ptr<API>> ClientCache::GetClient(const EndpointsCreator& endpointsCreator,
                                                    const Authentication& auth, bool insecureSkipVerify) {
  // Without an expiry, a stored client keeps the one it has, and a new client gets none and is not
  // dropped by time.
  return Get(endpointsCreator, auth, insecureSkipVerify, std::nullopt);
}

Result<std::shared_ptr<API>> ClientCache::GetClient(const EndpointsCreator& endpointsCreator,
                                                    const Authentication& auth, bool insecureSkipVerify,
                                                    Time tokenExpiresAt) {
  return Get(endpointsCreator, auth, insecureSkipVerify, tokenExpiresAt);
}

// Includes entries that have expired but that no lookup has removed yet.
size_t ClientCache::Size() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void ClientCache::EraseLocked(const std::string& key) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (!it->second.slot.empty()) {
    auto slot = token_keys_.find(it->second.slot);
    // The slot is released only while it still names this key, so an entry of another client is
    // left in place.
    if (slot != token_keys_.end() && slot->second == key) token_keys_.erase(slot);
  }
  clients_.erase(it);
}

void ClientCache::DropExpiredLocked(Time now) {
  std::vector<std::string> expired;
  for (const auto& [key, entry] : clients_) {
    // A token ending exactly now counts as expired. Keys are gathered first because erasing inside
    // this loop would invalidate its iterator.
    if (entry.expires && *entry.expires <= now) expired.push_back(key);
  }
  for (const auto& key : expired) EraseLocked(key);
}

Result<std::shared_ptr<API>> ClientCache::Get(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                              bool insecureSkipVerify, std::optional<Time> tokenExpiresAt) {
  Endpoint endpoints = endpointsCreator.GetEndpoints();
  if (endpoints.empty()) return Failure(WithMessage(PreconditionFailedError, "no endpoints configured"));
  bool fixed = endpointsCreator.UseFixedEndpoints();
  std::string key = CacheKey(endpoints, auth, fixed, insecureSkipVerify);
  std::string slot;
  if (!auth.TLS.Client.ClientToken.empty()) {
    Authentication without_token = auth;
    without_token.TLS.Client.ClientToken.clear();
    slot = CacheKey(endpoints, without_token, fixed, insecureSkipVerify);
  }
  const Time now = clock_.Now();

  std::lock_guard lock(mutex_);
  // Comes before the lookup, so an expired client is rebuilt rather than returned.
  DropExpiredLocked(now);
  if (auto it = clients_.find(key); it != clients_.end()) {
    if (tokenExpiresAt) it->second.expires = tokenExpiresAt;
    return it->second.client;
  }
  // Built while the lock is held: two callers with the same key cannot both create a client, but
  // other callers wait meanwhile.
  auto c = CreateClient(endpoints, endpointsCreator.IsInternal(), auth, insecureSkipVerify, fixed);
  // Nothing has been stored or evicted at this point, so a failure leaves the previous token's
  // client in the cache.
  if (!c) return Failure(WithMessage(c.error(), "can not create client"));
  // Say token T1 stored key K1 under slot S. A call with T2 gives K2 but the same S, so K1 is
  // erased and S then names K2. Callers still holding the old client keep it alive through their
  // shared_ptr.
  if (!slot.empty()) {
    // A new token for the same peers and credentials: the token it replaces
    // is not asked for again.
    if (auto old = token_keys_.find(slot); old != token_keys_.end()) EraseLocked(std::string(old->second));
    token_keys_[slot] = key;
  }
  clients_.emplace(key, Entry{*c, slot, tokenExpiresAt});
  // A holder's Close leaves the pooled connections alone.
  (*c)->SetShared();
  return *c;
}

}  // namespace vivodareze::client
