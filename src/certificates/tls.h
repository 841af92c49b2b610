// TLS settings from authentication material, for the HTTP client (libcurl)
// and the HTTP server (Boost.Asio SSL), both on OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/keyfile.h"
#include "certificates/x509.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

struct ssl_ctx_st;          // SSL_CTX
struct x509_store_st;        // X509_STORE

namespace vivodareze::certificates {

// The material a peer authenticates with, as PEM texts (each may be empty).
class TLSAuthentication {
 public:
  virtual ~TLSAuthentication() = default;
  virtual std::string CACertificate() const = 0;
  virtual std::string ClientCertificate() const = 0;
  virtual std::string ClientKey() const = 0;
};

// A TLSAuthentication over three texts held by value.
class StaticTLSAuthentication : public TLSAuthentication {
 public:
  StaticTLSAuthentication(std::string ca_certificate, std::string client_certificate, std::string client_key)
      : ca_(std::move(ca_certificate)), cert_(std::move(client_certificate)), key_(std::move(client_key)) {}
  std::string CACertificate() const override { return ca_; }
  std::string ClientCertificate() const override { return cert_; }
  std::string ClientKey() const override { return key_; }

 private:
  std::string ca_, cert_, key_;
};

// A set of trusted certificates.
class CertPool {
 public:
  void Add(X509Certificate cert) { certs_.push_back(std::move(cert)); }
  size_t Size() const { return certs_.size(); }
  const std::vector<X509Certificate>& Certificates() const { return certs_; }
  // The certificates as PEM text (for libcurl's CURLOPT_CAINFO_BLOB).
  std::string PEM() const;
  // A new OpenSSL trust store holding the certificates; the caller owns it.
  x509_store_st* NewStore() const;

 private:
  std::vector<X509Certificate> certs_;
};

// TLS settings: what to trust and what to present.
struct TLSSettings {
  // Do not verify the peer's certificate.
  bool InsecureSkipVerify = false;
  // The trusted roots; none means the system's roots.
  std::optional<CertPool> RootCAs;
  // The certificate chains with keys to present; the first one is used.
  std::vector<Keyfile> Certificates;
};

// A pool of every certificate of the PEM text; none for the empty text;
// "Invalid certificate" when the text holds no certificate.
Result<std::optional<CertPool>> LoadCertPool(std::string_view certificate);

// A certificate chain with its key from PEM texts, checked to belong together.
Result<Keyfile> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// TLS settings that trust the CA certificate of `a` (the system's roots when
// it is empty) and present its client certificate when both the certificate
// and the key are set.
Result<TLSSettings> CreateTLSConfigFromAuthentication(const TLSAuthentication& a, bool insecureSkipVerify);

// The earliest end of validity among the certificates of the settings' first
// chain; nullopt without settings, without a chain, or when none parses.
std::optional<Time> GetCertificateExpirationDate(const TLSSettings* config);

// Installing settings in OpenSSL contexts: an Asio ssl::context's
// native_handle(), or the SSL_CTX that libcurl hands to
// CURLOPT_SSL_CTX_FUNCTION. Host name checks are per connection and stay with
// the caller (libcurl does its own; Asio has ssl::host_name_verification).

// Client side: the first chain and its key (when there is one), the trust
// store (RootCAs, else the system's default paths), and verification of the
// server's certificate unless InsecureSkipVerify.
Result<void> ApplyToSSLContext(const TLSSettings& settings, ssl_ctx_st* ctx);

// Presents a certificate chain with its key (a server's keyfile).
Result<void> UseCertificate(const Keyfile& keyfile, ssl_ctx_st* ctx);

// Server side: asks clients for a certificate and verifies one that is
// presented against `client_cas`; a client without a certificate is still
// admitted at the TLS level.
//
// Both sides verify with http::AcceptAnyExtendedKeyUsage: OpenSSL's checks,
// except that a CA whose extended key usages include "any" may issue
// certificates for every purpose.
Result<void> VerifyClientCertificates(const CertPool& client_cas, ssl_ctx_st* ctx);

}  // namespace vivodareze::certificates
