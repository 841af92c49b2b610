/*
 * Wraps OpenSSL keys and certificates in shared handles and reads their properties. Raw objects
 * enter through Adopt or ParseDER, which tie them to the matching free function; the other methods
 * only read them. The methods defined here answer an empty handle with an empty value, zero or
 * false without calling OpenSSL. A certificate's DER text is stored along with the parsed object.
 */
#include "certificates/x509.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>

#include "certificates/openssl_error.h"

namespace vivodareze::certificates {
namespace {

// Reads the time as UTC, which is why timegm is used and not mktime. The null check matters:
// ASN1_TIME_to_tm takes null to mean the current time. A missing or unreadable time becomes a
// default Time.
Time FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

// Reports the oldest queued error and drops the rest, so a later call cannot pick up leftovers of
// this failure.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

PrivateKey PrivateKey::Adopt(evp_pkey_st* key) {
  PrivateKey k;
  if (key != nullptr) k.key_.reset(key, EVP_PKEY_free);
  return k;
}

KeyType PrivateKey::Type() const {
  if (!key_) return KeyType::kNone;
  switch (EVP_PKEY_get_base_id(key_.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_EC:
      return KeyType::kECDSA;
    default:
      return KeyType::kOther;
  }
}

std::string PrivateKey::CurveName() const {
  if (Type() != KeyType::kECDSA) return "";
  char name[64];
  size_t len = 0;
  // OpenSSL gives its own short name, which is mapped by number: "prime256v1" becomes
  // NID_X9_62_prime256v1 and then "P-256". A curve outside the four, such as secp256k1, gives "".
  if (EVP_PKEY_get_group_name(key_.get(), name, sizeof(name), &len) != 1) return "";
  switch (OBJ_sn2nid(name)) {
    case NID_secp224r1:
      return "P-224";
    case NID_X9_62_prime256v1:
      return "P-256";
    case NID_secp384r1:
      return "P-384";
    case NID_secp521r1:
      return "P-521";
    default:
      return "";
  }
}

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

bool PrivateKey::SamePublicKey(const PrivateKey& other) const {
  if (!key_ || !other.key_) return false;
  // Compared with 1 because EVP_PKEY_eq returns negative values for keys of different types or
  // unsupported ones, which would count as true.
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

Result<X509Certificate> X509Certificate::ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Failure(New("x509: malformed certificate"));
  // d2i_X509 moves p past what it parsed. With 800 bytes of certificate and 3 more behind it, p
  // stops 3 short of the end and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return Failure(New("x509: trailing data after certificate"));
  }
  X509Certificate c;
  c.cert_.reset(cert, X509_free);
  c.der_ = std::make_shared<const std::string>(der);
  return c;
}

X509Certificate X509Certificate::Adopt(x509_st* cert) {
  X509Certificate c;
  if (cert == nullptr) return c;
  c.cert_.reset(cert, X509_free);
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  // Created even when encoding fails, so Raw() has a string to refer to, if an empty one.
  auto der = std::make_shared<std::string>();
  if (len > 0) der->assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  c.der_ = std::move(der);
  return c;
}

bool X509Certificate::IsCA() const {
  if (!cert_) return false;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert_.get(), NID_basic_constraints, nullptr, nullptr));
  // Null stands for an absent extension as well as an unreadable one; neither makes a CA.
  if (bc == nullptr) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

Time X509Certificate::NotBefore() const {
  return cert_ ? FromASN1Time(X509_get0_notBefore(cert_.get())) : Time();
}

Time X509Certificate::NotAfter() const {
  return cert_ ? FromASN1Time(X509_get0_notAfter(cert_.get())) : Time();
}

std::string X509Certificate::SubjectCommonName() const {
  if (!cert_) return "";
  X509_NAME* name = X509_get_subject_name(cert_.get());
  // The search begins after the given index, so -1 includes the first entry.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string X509Certificate::SubjectText() const {
  if (!cert_) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert_.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, len > 0 ? static_cast<size_t>(len) : 0);
  BIO_free(bio);
  return out;
}

}  // namespace vivodareze::certificates
