// The HTTP side of the REST client: TLS choices and the process-wide cache of
// HTTP transports, shared by every REST client with the same internal flag and
// TLS settings so that they pool their connections.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "certificates/tls.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/error.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::client {

// The caller's TLS choice.
struct TLSConfig {
  // Do not verify the server's certificate.
  bool InsecureSkipVerify = false;
  // The client certificate and key to present and the CA to verify the server
  // against; its client token plays no part here.
  std::optional<tasks::TLSAuthentication> TLSAuth;
};

// Presents a TLS authentication record to the certificate library.
class AuthProxy : public certificates::TLSAuthentication {
 public:
  explicit AuthProxy(tasks::TLSAuthentication auth) : auth_(std::move(auth)) {}
  std::string CACertificate() const override { return auth_.CACertificate; }
  std::string ClientCertificate() const override { return auth_.Client.ClientCertificate; }
  std::string ClientKey() const override { return auth_.Client.ClientKey; }
  bool Equals(const tasks::TLSAuthentication& other) const { return auth_.Equals(other); }
  std::string String() const { return auth_.String(); }
  const tasks::TLSAuthentication& auth() const { return auth_; }

 private:
  tasks::TLSAuthentication auth_;
};

using HTTPClient = httpclient::Transport;

// The cache key part of a TLS choice: "notls" without one.
std::string GetHash(const TLSConfig* tls_config);

// The TLS settings of a TLS choice: none without one.
Result<std::optional<certificates::TLSSettings>> GetTLSConfig(const TLSConfig* tls_config);

// An HTTP client for sync traffic. Without TLS settings the server's
// certificate is not verified (masters and workers reach each other that way,
// the worker's certificate chaining only to the master's worker CA).
// Connections are metered as "internal" or "external" peers.
Result<std::shared_ptr<HTTPClient>> DefaultVivodaRezeHTTPClient(const certificates::TLSSettings* tls, bool internal);

// The shared HTTP client for a TLS choice and internal flag, built on first
// use and kept for the life of the process.
Result<std::shared_ptr<HTTPClient>> GetHTTPClient(const TLSConfig* tls_config, bool internal);

}  // namespace vivodareze::client
