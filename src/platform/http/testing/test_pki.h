// Certificates made on the fly for tests: a CA, a server certificate for
// 127.0.0.1 and "localhost", and client certificates.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vivodareze::http::testing {

struct KeyPair {
  std::string certificate_pem;  // the certificate, then its issuers
  std::string private_key_pem;
};

struct CertificateRequest {
  std::string common_name = "test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> email_addresses;
  bool is_ca = false;
  // Extended key usages of a CA, in OpenSSL's text form ("anyExtendedKeyUsage,
  // serverAuth"); none when empty.
  std::string ca_extended_key_usage;
  // Validity from an hour ago until now plus this.
  std::chrono::seconds valid_for = std::chrono::hours(24 * 365);
};

// Makes a certificate with an EC P-256 key; signed by `issuer` when given,
// else self-signed. Aborts the test program on an OpenSSL failure.
KeyPair MakeCertificate(const CertificateRequest& request, const KeyPair* issuer = nullptr);

// A CA with a server and a client certificate under it.
struct TestPKI {
  KeyPair ca;
  KeyPair server;  // "localhost", 127.0.0.1
  KeyPair client;  // DNS "client.example", e-mail "ops@example.com"

  static TestPKI Make(std::chrono::seconds server_valid_for = std::chrono::hours(24 * 365));
};

}  // namespace vivodareze::http::testing
