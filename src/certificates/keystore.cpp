/*
 * Builds a JKS keystore from PEM texts: CA certificates become trusted entries, and the key with
 * its chain becomes one private key entry. CreateKeystore drives the steps: PEM is decoded to DER,
 * CA aliases are derived from common names, the key is parsed and rewrapped as PKCS #8, and
 * jks::Encode writes the result. Input is handled strictly, as a block of an unexpected type is an
 * error here, whereas NewKeyfile skips it. Each step adds its own context to the error it passes
 * on.
 */
#include "certificates/keystore.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include "certificates/der.h"
#include "certificates/keys.h"
#include "platform/strings/fold.h"

namespace vivodareze::certificates {
namespace {

constexpr std::string_view kRSAEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kECPublicKey = "1.2.840.10045.2.1";

// Parses every certificate of DER content holding one or more certificates.
Result<std::vector<X509Certificate>> ParseCertificates(std::string_view der) {
  std::vector<X509Certificate> out;
  // d2i_X509 moves p past the one certificate it read, so p - start is that certificate's length
  // and the loop goes on with the next. Empty input gives an empty list, not an error.
  while (!der.empty()) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const auto* p = start;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return Failure(New("x509: malformed certificate"));
    out.push_back(X509Certificate::Adopt(cert));
    der.remove_prefix(static_cast<size_t>(p - start));
  }
  return out;
}

// Lower-cases the name and drops its spaces: "My Root CA" becomes "myrootca".
std::string AliasFor(std::string_view common_name) {
  std::string alias = strings::ToLower(common_name);
  std::erase(alias, ' ');
  return alias;
}

}  // namespace

std::string oidFromNamedCurve(std::string_view curve) {
  if (curve == "P-224") return "1.3.132.0.33";
  if (curve == "P-256") return "1.2.840.10045.3.1.7";
  if (curve == "P-384") return "1.3.132.0.34";
  if (curve == "P-521") return "1.3.132.0.35";
  // The empty string stands for an unknown curve; convertPrivateKeyToPKCS8 turns it into an error.
  return "";
}

Result<std::vector<PEMBlock>> decodePEMString(std::string_view pemContent) {
  std::vector<PEMBlock> blocks;
  std::string_view rest = pemContent;
  while (auto block = DecodePEM(rest)) blocks.push_back(std::move(*block));
  // Success therefore means at least one block, which decodePrivateKey depends on.
  if (blocks.empty()) return Failure(New("failed to decode PEM blocks"));
  return blocks;
}

Result<std::vector<jks::Certificate>> decodeCertificates(std::string_view pemContent) {
  std::vector<jks::Certificate> out;
  // Empty text is valid and gives no certificates, so a keystore can be made without CAs. Text
  // that is not empty but holds no PEM block, even a single space, fails below.
  if (pemContent.empty()) return out;
  auto blocks = decodePEMString(pemContent);
  if (!blocks) return Failure(Wrap(blocks.error(), "Failed to decode certificates"));
  for (auto& block : *blocks) {
    if (block.Type != "CERTIFICATE") {
      return Failure(Errorf("Unexpected block of type '{}' in CA certificates", block.Type));
    }
    out.push_back(jks::Certificate{"X509", std::move(block.Bytes)});
  }
  return out;
}

Result<std::map<std::string, jks::Certificate>> decodeCACertificates(std::string_view pemContent) {
  auto certs = decodeCertificates(pemContent);
  if (!certs) return Failure(certs.error());
  std::map<std::string, jks::Certificate> out;
  for (const auto& cert : *certs) {
    auto parsed = ParseCertificates(cert.Content);
    if (!parsed) return Failure(WithStack(parsed.error()));
    // A PEM block with an empty body gets this far, because ParseCertificates returns an empty
    // list for it.
    if (parsed->empty()) return Failure(New("Failed to parse CA certificate"));
    for (const auto& c : *parsed) {
      std::string cn = c.SubjectCommonName();
      if (cn.empty()) return Failure(Errorf("Missing common name in CA certificate '{}'", c.SubjectText()));
      // Aliases are unique: of two CAs named "Root CA" and "rootca", the later one in the text is
      // kept.
      out[AliasFor(cn)] = cert;
    }
  }
  return out;
}

// Accepts exactly one private key block and nothing else; a second key is an error rather than
// being skipped.
Result<PrivateKey> decodePrivateKey(std::string_view pemContent) {
  auto blocks = decodePEMString(pemContent);
  if (!blocks) return Failure(Wrap(blocks.error(), "Failed to decode private key"));
  const PEMBlock* key_block = nullptr;
  for (const auto& block : *blocks) {
    if (!IsPrivateKeyBlockType(block.Type)) {
      return Failure(Errorf("Unexpected block of type '{}' in private key", block.Type));
    }
    if (key_block != nullptr) return Failure(New("Found multiple private keys"));
    key_block = &block;
  }
  // key_block is set here: decodePEMString gave at least one block, and the loop returned on any
  // that was not a key.
  auto key = parsePrivateKey(key_block->Bytes);
  if (!key) return Failure(WithStack(key.error()));
  return key;
}

// Assembles the PKCS #8 structure by hand: version 0, the algorithm identifier, and the key's own
// DER (PKCS #1 or SEC 1) inside an octet string.
Result<std::string> convertPrivateKeyToPKCS8(const PrivateKey& priv) {
  std::string algorithm;
  switch (priv.Type()) {
    case KeyType::kRSA: {
      auto oid = der::ObjectIdentifier(kRSAEncryption);
      if (!oid) return Failure(oid.error());
      algorithm = der::Sequence({*oid});
      break;
    }
    case KeyType::kECDSA: {
      std::string curve_oid = oidFromNamedCurve(priv.CurveName());
      if (curve_oid.empty()) return Failure(New("pkcs8: unknown elliptic curve"));
      auto oid = der::ObjectIdentifier(kECPublicKey);
      auto curve = der::ObjectIdentifier(curve_oid);
      if (!oid) return Failure(oid.error());
      if (!curve) return Failure(curve.error());
      // For EC keys the algorithm carries two identifiers, the general EC key type and then the
      // curve, which tells a reader which group the key belongs to.
      algorithm = der::Sequence({*oid, *curve});
      break;
    }
    default:
      return Failure(New("pkcs8: only RSA and ECDSA keys can be converted"));
  }
  auto key = MarshalTypeSpecificKey(priv);
  if (!key) return Failure(WithStack(key.error()));
  return der::Sequence({der::Integer(0), algorithm, der::OctetString(*key)});
}

Result<std::string> CreateKeystore(std::string_view cert, std::string_view key, std::string_view caCert,
                                   std::string_view alias, std::string_view keystorePassword) {
  auto cas = decodeCACertificates(caCert);
  if (!cas) return Failure(Wrap(cas.error(), "Failed to decode CA certificates"));
  // Taken once, so all entries of a keystore share one creation time.
  Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  jks::KeyStore keystore;
  for (auto& [ca_alias, ca] : *cas) keystore[ca_alias] = jks::TrustedCertificateEntry{now, std::move(ca)};

  auto chain = decodeCertificates(cert);
  if (!chain) return Failure(Wrap(chain.error(), "Failed to decode certificate"));
  auto priv = decodePrivateKey(key);
  if (!priv) return Failure(Wrap(priv.error(), "Failed to decode private key"));
  auto pkcs8 = convertPrivateKeyToPKCS8(*priv);
  if (!pkcs8) return Failure(Wrap(pkcs8.error(), "Failed to encode private key"));

  // Stored after the CAs, so an alias equal to a CA's derived alias replaces that CA's entry. The
  // alias is used as given, without the lower-casing applied to CA names.
  keystore[std::string(alias)] = jks::PrivateKeyEntry{now, std::move(*pkcs8), std::move(*chain)};
  // The PKCS #8 bytes are still in plain form in the map; the key is protected with the password
  // during encoding.
  auto encoded = jks::Encode(keystore, keystorePassword);
  if (!encoded) return Failure(Wrap(encoded.error(), "Failed to encode keystore"));
  return encoded;
}

}  // namespace vivodareze::certificates
