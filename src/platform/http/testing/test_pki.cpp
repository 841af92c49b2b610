/*
 * Builds X.509 certificates and keys in memory through OpenSSL and passes them around as PEM text.
 * One routine fills in a certificate field by field, adds the extensions for a CA or an end
 * certificate, and signs last. An issuer comes in as PEM and is parsed again for each signature,
 * so no OpenSSL object outlives a call. The fixed set of test certificates makes its CA first,
 * because the server and client certificates are signed with it.
 */
#include "platform/http/testing/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vivodareze::http::testing {
namespace {

// Aborts instead of returning an error, and unlike assert it stays in force when NDEBUG is
// defined.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

// The memory BIO owns the bytes that data points to, so they are copied into the string before the
// BIO is freed.
std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The null cipher writes the key unencrypted, which lets ReadKey load it without a passphrase.
std::string KeyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Reads the first certificate in the text, so for a KeyPair with a chain it yields the pair's own
// one. Returns null if none parses; the caller frees the result.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The value is in OpenSSL's configuration text form, where a leading "critical," marks the
// extension critical. X509_add_ext stores a copy, appended at the end (-1), so the local extension
// is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPair MakeCertificate(const CertificateRequest& request, const KeyPair* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so the serial stays a positive number within 16 bytes: a first byte of 0xff
  // becomes 0x7f. With that bit set, DER would need an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Counted in seconds from now, so a negative valid_for makes an expired certificate: -60 gives
  // one that ended a minute ago.
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(request.valid_for.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SorvelDB"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0);

  // Without an issuer these alias the new certificate and key, which makes it self-signed; they
  // are separate objects to free only when an issuer was given.
  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->certificate_pem);
    issuer_key = ReadKey(issuer->private_key_pem);
    Check(issuer_cert != nullptr && issuer_key != nullptr, "issuer");
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (request.is_ca) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    if (!request.ca_extended_key_usage.empty()) {
      AddExtension(cert, issuer_cert, NID_ext_key_usage, request.ca_extended_key_usage);
    }
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  auto add = [&san](const std::string& kind, const std::string& v) {
    if (!san.empty()) san += ",";
    san += kind + ":" + v;
  };
  for (const auto& d : request.dns_names) add("DNS", d);
  for (const auto& ip : request.ip_addresses) add("IP", ip);
  for (const auto& e : request.email_addresses) add("email", e);
  if (!san.empty()) AddExtension(cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes after every field and extension is set, because the signature covers them all.
  // X509_sign returns the signature's length, or 0 on failure.
  Check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");

  KeyPair out{ToPEM(cert), KeyToPEM(key)};
  // Appends the issuer's whole PEM, so the text runs from the new certificate up to the root and
  // can be served as a chain.
  if (issuer != nullptr) {
    out.certificate_pem += issuer->certificate_pem;
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Only the server certificate takes the given validity; the CA and the client keep the default, so
// a test can expire the server alone.
TestPKI TestPKI::Make(std::chrono::seconds server_valid_for) {
  TestPKI pki;
  pki.ca = MakeCertificate({.common_name = "Test CA", .is_ca = true});
  pki.server = MakeCertificate({.common_name = "localhost",
                                .dns_names = {"localhost"},
                                .ip_addresses = {"127.0.0.1"},
                                .valid_for = server_valid_for},
                               &pki.ca);
  pki.client = MakeCertificate(
      {.common_name = "client", .dns_names = {"client.example"}, .email_addresses = {"ops@example.com"}}, &pki.ca);
  return pki;
}

}  // namespace vivodareze::http::testing
