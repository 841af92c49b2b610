/*
 * Generates, parses and encodes private keys through OpenSSL. Raw EVP_PKEY pointers go straight
 * into PrivateKey::Adopt, which takes ownership of them. Parsing tries several forms in turn, and
 * failed tries leave entries in OpenSSL's error queue of the thread; these are cleared so that a
 * later TakeOpenSSLError does not report a stale one. An empty CurveName marks a curve as
 * unsupported.
 */
#include "certificates/keys.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include "certificates/openssl_error.h"

namespace vivodareze::certificates {
namespace {

// Decodes DER of one structure ("type-specific" key of `key_type`).
PrivateKey DecodeTypeSpecific(std::string_view der, const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", key_type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) {
    ERR_clear_error();
    return PrivateKey();
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder lowers len to the number of bytes left over, so input with data after the key is
  // refused.
  bool ok = OSSL_DECODER_from_data(ctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  // Adopted before ok is looked at, so that a key decoded from refused input is still released.
  PrivateKey key = PrivateKey::Adopt(pkey);
  return ok ? key : PrivateKey();
}

bool SupportedCurve(const PrivateKey& key) { return !key.CurveName().empty(); }

}  // namespace

Result<PrivateKey> GenerateECDSAKey(std::string_view curve) {
  const char* group = nullptr;
  // Names come without a hyphen here, while OpenSSL and oidFromNamedCurve use the form "P-256".
  if (curve == "P224") group = "P-224";
  if (curve == "P256") group = "P-256";
  if (curve == "P384") group = "P-384";
  if (curve == "P521") group = "P-521";
  if (group == nullptr) return Failure(Errorf("Unknown curve '{}'", curve));
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
  if (pkey == nullptr) return Failure(Errorf("ecdsa key generation failed: {}", TakeOpenSSLError()));
  return PrivateKey::Adopt(pkey);
}

Result<PrivateKey> GenerateRSAKey(int bits) {
  // The range check also keeps a negative size from becoming a huge one in the cast to size_t
  // below.
  if (bits < 512 || bits > 16384) return Failure(Errorf("crypto/rsa: invalid key size {}", bits));
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (pkey == nullptr) return Failure(Errorf("rsa key generation failed: {}", TakeOpenSSLError()));
  return PrivateKey::Adopt(pkey);
}

// The order decides the error: only PKCS #8 names the key's algorithm, so only that step can
// report an unknown type. Other failures fall through to the SEC 1 try and its general message.
Result<PrivateKey> parsePrivateKey(std::string_view der) {
  if (PrivateKey rsa = DecodeTypeSpecific(der, "RSA")) return rsa;

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info != nullptr) {
    // EVP_PKCS82PKEY does not take over info, which is freed separately; a null result ends up as
    // KeyType::kNone.
    PrivateKey key = PrivateKey::Adopt(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    switch (key.Type()) {
      case KeyType::kRSA:
        return key;
      case KeyType::kECDSA:
        // An ECDSA key on a curve we do not know counts as unreadable.
        if (SupportedCurve(key)) return key;
        break;
      case KeyType::kOther:
        return Failure(New("tls: found unknown private key type in PKCS#8 wrapping"));
      case KeyType::kNone:
        break;
    }
  }
  ERR_clear_error();

  if (PrivateKey ec = DecodeTypeSpecific(der, "EC"); ec && SupportedCurve(ec)) return ec;
  return Failure(New("tls: failed to parse private key"));
}

Result<std::string> MarshalTypeSpecificKey(const PrivateKey& priv) {
  if (!priv) return Failure(New("no private key"));
  unsigned char* buf = nullptr;
  // With buf null, i2d_PrivateKey allocates the buffer itself and returns its length, or a value
  // of 0 or less on failure.
  int len = i2d_PrivateKey(priv.native(), &buf);
  if (len <= 0) return Failure(New(TakeOpenSSLError()));
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  // Wipes the key bytes in OpenSSL's buffer before freeing it.
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return der;
}

Result<std::optional<PEMBlock>> pemBlockForKey(const PrivateKey& priv) {
  const char* type = nullptr;
  switch (priv.Type()) {
    case KeyType::kRSA:
      type = "RSA PRIVATE KEY";
      break;
    case KeyType::kECDSA:
      type = "EC PRIVATE KEY";
      break;
    default:
      // Covers a missing key as well, so a keyfile without a key encodes without an error.
      return std::optional<PEMBlock>();
  }
  auto der = MarshalTypeSpecificKey(priv);
  if (!der) {
    if (priv.Type() == KeyType::kECDSA) {
      return Failure(WithMessage(der.error(), "Unable to marshal ECDSA private key"));
    }
    return Failure(WithMessage(der.error(), "Unable to marshal RSA private key"));
  }
  return std::optional<PEMBlock>(PEMBlock{type, {}, std::move(*der)});
}

}  // namespace vivodareze::certificates
