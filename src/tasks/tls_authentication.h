// Certificates, keys and tokens that a task or a master hands to the peers it
// must reach. The client key and the client token are secrets: they travel in
// the JSON of these records and nowhere else; String() masks them.
#pragma once

#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"

namespace vivodareze::tasks {

struct TLSClientAuthentication {
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM, secret
  std::string ClientToken;        // bearer token, secret

  static constexpr auto Fields() {
    using R = TLSClientAuthentication;
    return record::Table(record::MakeField("clientCertificate", &R::ClientCertificate),
                         record::MakeField("clientKey", &R::ClientKey, record::kSecret),
                         record::MakeField("clientToken", &R::ClientToken, record::kSecret));
  }

  bool Equals(const TLSClientAuthentication& other) const { return *this == other; }
  // Certificate "/" masked key "/" masked token.
  std::string String() const;

  friend bool operator==(const TLSClientAuthentication&, const TLSClientAuthentication&) = default;
};

struct TLSAuthentication {
  TLSClientAuthentication Client;  // inline
  std::string CACertificate;       // PEM of the CA the peer's certificate must chain to

  static constexpr auto Fields() {
    using R = TLSAuthentication;
    return record::Table(record::MakeField("", &R::Client, record::kInline),
                         record::MakeField("caCertificate", &R::CACertificate));
  }

  bool Equals(const TLSAuthentication& other) const { return *this == other; }
  // The client part's String, "/", and the CA certificate.
  std::string String() const;

  friend bool operator==(const TLSAuthentication&, const TLSAuthentication&) = default;
};

VZ_JSON_DECLARE(TLSClientAuthentication)
VZ_JSON_DECLARE(TLSAuthentication)

}  // namespace vivodareze::tasks
