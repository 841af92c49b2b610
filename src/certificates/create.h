// Making X.509 certificates with their keys, self-signed or signed by a CA,
// and loading a CA from PEM text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/x509.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::certificates {

// Default length of validity of a new certificate.
inline constexpr Duration kDefaultValidFor = std::chrono::seconds(31536000);  // 365 days
// Default size of a new RSA key.
inline constexpr int kDefaultRSABits = 2048;

// A distinguished name, written in this order: C, O, OU, L, ST, street,
// postal code, serial number, CN.
struct DistinguishedName {
  std::vector<std::string> Country;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Locality;
  std::vector<std::string> Province;
  std::vector<std::string> StreetAddress;
  std::vector<std::string> PostalCode;
  std::string SerialNumber;
  std::string CommonName;
};

struct CreateCertificateOptions {
  // When given, the new certificate's subject, unchanged.
  std::optional<DistinguishedName> Subject;
  std::string CommonName;
  // Host names and IP addresses the certificate is for.
  std::vector<std::string> Hosts;
  std::vector<std::string> EmailAddresses;
  // Carried along only: a new certificate is always valid from its creation.
  Time ValidFrom{};
  // Length of validity; zero means kDefaultValidFor.
  Duration ValidFor{0};
  bool IsCA = false;
  // Client instead of server authentication.
  bool IsClientAuth = false;
  // RSA key size when no curve is named; 0 means kDefaultRSABits.
  int RSABits = 0;
  // "P224", "P256", "P384", "P521", or empty for an RSA key.
  std::string ECDSACurve;
};

// A certificate authority: its certificates (the first one issues, the
// others complete its chain) and the private key of the first one.
struct CA {
  std::vector<X509Certificate> Certificate;
  certificates::PrivateKey PrivateKey;
};

// PEM texts of a new certificate (the full chain, leaf first) and its key.
struct CertificateAndKey {
  std::string Certificate;
  std::string Key;
};

// Makes a new key and a certificate for it, signed by `ca` or self-signed.
Result<CertificateAndKey> CreateCertificate(const CreateCertificateOptions& options,
                                            const CA* ca = nullptr);

// The certificates and key of a CA from PEM texts (the error of LoadFromPEM).
Result<CA> LoadCAFromPEM(std::string_view cert, std::string_view key);

struct CertificatesAndKey {
  std::vector<X509Certificate> Certificates;
  certificates::PrivateKey PrivateKey;
};

// Every header-less "CERTIFICATE" block of `cert`, and the first private key
// block of `key`. Errors never contain the key text (a certificate text that
// holds a private key is shown as "<masked>").
Result<CertificatesAndKey> LoadFromPEM(std::string_view cert, std::string_view key);

}  // namespace vivodareze::certificates
