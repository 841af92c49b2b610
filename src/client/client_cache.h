// One REST client per combination of endpoints and credentials, kept for the
// life of the process, so that repeated calls to the same peers reuse the same
// client, its preferred host and its pooled connections.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/client_rest.h"
#include "client/endpoint.h"
#include "platform/runtime/clock.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::client {

// The credentials a caller hands to the cache: TLS material plus a JWT
// secret, a user name and a password. The client key, client token, JWT
// secret and password are secrets.
struct Authentication {
  tasks::TLSAuthentication TLS;  // embedded
  std::string JWTSecret;
  std::string Username;
  std::string Password;

  const std::string& GetJWTSecret() const { return JWTSecret; }
  const std::string& GetUserName() const { return Username; }
  const std::string& GetPassword() const { return Password; }
  void SetJWTSecret(std::string secret) { JWTSecret = std::move(secret); }
  // Compares the TLS part only.
  bool Equals(const tasks::TLSAuthentication& other) const { return TLS.Equals(other); }
  // Certificate "/" key "/" token "/" CA ":" JWT secret ":" user ":" password,
  // each secret shown as "<masked>" when set.
  std::string String() const;
};

class Cacher {
 public:
  virtual ~Cacher() = default;
  virtual Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                                 bool insecureSkipVerify) = 0;
};

// Clients that carry a client token live only as long as the token: an
// entry is dropped once its token's known expiry has passed, or when a client
// for the same endpoints and other credentials comes with a new token (the
// token was renewed or replaced). So a long-running process that renews its
// tokens keeps as many clients as it has live tokens. Holders keep using the
// client they got; the cache only forgets it.
class ClientCache : public Cacher {
 public:
  // clock decides when a token's expiry has passed.
  explicit ClientCache(Clock& clock = RealClock()) : clock_(clock) {}

  // The client for the endpoints (in their order), credentials, fixed-
  // endpoints flag and verification flag; made on first demand. Fails with
  // 412 "no endpoints configured" for an empty list, and with "can not
  // create client" when the client cannot be made (nothing is kept then).
  Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                         bool insecureSkipVerify) override;
  // The same for credentials whose client token runs out at tokenExpiresAt:
  // the cache drops the client then.
  Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                         bool insecureSkipVerify, Time tokenExpiresAt);

  // Clients held now.
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<API> client;
    // The key of the same endpoints, flags and credentials without the
    // client token; empty for credentials without a token.
    std::string slot;
    std::optional<Time> expires;
  };

  Result<std::shared_ptr<API>> Get(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                   bool insecureSkipVerify, std::optional<Time> tokenExpiresAt);
  // Drops entries whose token has expired; mutex_ held.
  void DropExpiredLocked(Time now);
  void EraseLocked(const std::string& key);

  Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> clients_;
  // For each slot, the key of the client with the newest token.
  std::unordered_map<std::string, std::string> token_keys_;
};

}  // namespace vivodareze::client
