// Keys and certificates shared by the tests of this package. RSA keys are
// slow to make under the sanitizers, so the one RSA certificate is made once
// per test binary and shared.
#pragma once

#include <string>

#include "certificates/create.h"

namespace vivodareze::certificates::testing {

// A self-signed certificate made with default options (RSA 2048).
const CertificateAndKey& DefaultRSACertificate();

// A self-signed ECDSA P-256 CA with the common name "Test Root CA".
const CertificateAndKey& RootCA();
// RootCA loaded as a CA.
const CA& RootCAHandle();

// A new self-signed ECDSA P-256 CA (for client authentication when asked)
// as PEM texts, and the same CA loaded to sign with.
struct NewCA {
  CertificateAndKey pem;
  CA handle;
};
NewCA MakeCA(const std::string& common_name, bool is_client_auth = false);

// A new certificate signed by `ca` (RootCA when null), with a P-256 key
// unless the options name another curve.
CertificateAndKey IssueLeaf(const CreateCertificateOptions& options, const CA* ca = nullptr);

// A scratch directory removed at the end of the test binary.
std::string TempDir();

}  // namespace vivodareze::certificates::testing
