// One REST client per combination of endpoints and credentials, kept for the
// life of the process, so that repeated calls to the same peers reuse the same
// client, its preferred host and its pooled connections.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/client_rest.h"
#include "client/endpoint.h"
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

class ClientCache : public Cacher {
 public:
  // The client for the endpoints (in their order), credentials, fixed-
  // endpoints flag and verification flag; made on first demand. Fails with
  // 412 "no endpoints configured" for an empty list, and with "can not
  // create client" when the client cannot be made (nothing is kept then).
  Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& endpointsCreator, const Authentication& auth,
                                         bool insecureSkipVerify) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<API>> clients_;
};

}  // namespace vivodareze::client
