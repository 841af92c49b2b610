// Private keys: generation, the three DER forms they are read from, and the
// PEM block they are written as.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "certificates/pem.h"
#include "certificates/x509.h"
#include "platform/runtime/error.h"

namespace vivodareze::certificates {

// A new ECDSA key on "P224", "P256", "P384" or "P521"; any other name fails
// with "Unknown curve '<name>'".
Result<PrivateKey> GenerateECDSAKey(std::string_view curve);
// A new RSA key with two primes of together `bits` bits.
Result<PrivateKey> GenerateRSAKey(int bits);

// Reads a private key from DER: PKCS #1 (RSA), else PKCS #8 (RSA or ECDSA),
// else SEC 1 (ECDSA). Errors never carry key material.
Result<PrivateKey> parsePrivateKey(std::string_view der);

// The PEM block of a key: "RSA PRIVATE KEY" with PKCS #1 or "EC PRIVATE KEY"
// with SEC 1. nullopt (no block) for any other kind of key; an error when the
// encoding itself fails.
Result<std::optional<PEMBlock>> pemBlockForKey(const PrivateKey& priv);

// The key's own DER form: PKCS #1 for RSA, SEC 1 (RFC 5915, with the curve
// and the public key) for ECDSA.
Result<std::string> MarshalTypeSpecificKey(const PrivateKey& priv);

}  // namespace vivodareze::certificates
