// Small owning handles for OpenSSL keys and certificates.
//
// The handles are shared (copying one takes another reference on the same
// object) and never expose OpenSSL headers: the OpenSSL types are only
// forward-declared here, so code that needs the raw object includes OpenSSL
// itself and calls native().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

struct evp_pkey_st;  // EVP_PKEY
struct x509_st;      // X509

namespace vivodareze::certificates {

enum class KeyType { kNone, kRSA, kECDSA, kOther };

// A private key (RSA or ECDSA for everything this package makes or parses).
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes over the caller's reference.
  static PrivateKey Adopt(evp_pkey_st* key);

  explicit operator bool() const { return key_ != nullptr; }
  evp_pkey_st* native() const { return key_.get(); }

  KeyType Type() const;
  // "P-224", "P-256", "P-384" or "P-521" for an ECDSA key on one of those
  // curves, "" otherwise.
  std::string CurveName() const;
  // Size of the key in bits (the modulus for RSA, the field for ECDSA).
  int Bits() const;
  // Whether both keys hold the same public key.
  bool SamePublicKey(const PrivateKey& other) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// A parsed X.509 certificate together with its DER bytes.
class X509Certificate {
 public:
  X509Certificate() = default;
  // Parses exactly one DER certificate; trailing bytes are an error.
  static Result<X509Certificate> ParseDER(std::string_view der);
  // Takes over the caller's reference.
  static X509Certificate Adopt(x509_st* cert);

  explicit operator bool() const { return cert_ != nullptr; }
  x509_st* native() const { return cert_.get(); }

  // The DER encoding.
  const std::string& Raw() const { return *der_; }
  // The basic-constraints CA flag.
  bool IsCA() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // The first common name of the subject, "" when there is none.
  std::string SubjectCommonName() const;
  // The subject as one line of text ("CN=Root,O=SorvelDB").
  std::string SubjectText() const;

 private:
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<const std::string> der_;
};

}  // namespace vivodareze::certificates
