// A writer for Java KeyStore (JKS) files.
//
// Layout (all integers big-endian): magic 0xFEEDFEED, version 2, the number
// of entries, the entries, and a SHA-1 digest over the password as UTF-16BE,
// the text "Mighty Aphrodite" and every byte before the digest. A private key
// entry holds its PKCS #8 key protected by the JKS key protector (a SHA-1
// keystream XORed over the key, with a salt and a check digest), wrapped in
// an EncryptedPrivateKeyInfo.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::certificates::jks {

// Object identifier of the JKS key protector algorithm.
inline constexpr std::string_view kKeyProtectorOID = "1.3.6.1.4.1.42.2.17.1.1";
inline constexpr uint32_t kMagic = 0xFEEDFEED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kPrivateKeyTag = 1;
inline constexpr uint32_t kTrustedCertificateTag = 2;
// Mixed into the integrity digest after the password.
inline constexpr std::string_view kDigestWhitener = "Mighty Aphrodite";

struct Certificate {
  std::string Type;     // "X509"
  std::string Content;  // DER bytes
};

struct TrustedCertificateEntry {
  Time CreationTime;
  jks::Certificate Certificate;
};

struct PrivateKeyEntry {
  Time CreationTime;
  std::string PrivateKey;  // PKCS #8 DER, protected when written
  std::vector<jks::Certificate> CertificateChain;
};

using Entry = std::variant<PrivateKeyEntry, TrustedCertificateEntry>;
using KeyStore = std::unordered_map<std::string, Entry>;

// The keystore file's bytes. `password` protects the file and every private
// key; it is read as UTF-8 (bytes that are not UTF-8 count as Latin-1).
// Entries are written in alias order.
Result<std::string> Encode(const KeyStore& keystore, std::string_view password);

// The password as the UTF-16BE bytes that JKS digests.
std::string PasswordBytes(std::string_view password);

// The key protector: salt, key XOR keystream, SHA-1 check digest, wrapped in
// an EncryptedPrivateKeyInfo with kKeyProtectorOID.
Result<std::string> ProtectKey(std::string_view plain_key, std::string_view password);

}  // namespace vivodareze::certificates::jks
