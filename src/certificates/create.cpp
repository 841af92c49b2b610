/*
 * Creates X.509 certificates with a fresh key through OpenSSL, self-signed or signed by a CA, and
 * loads certificates and keys back from PEM text. CreateCertificate makes the key and a random
 * serial, then SignCertificate picks issuer and signing key, has BuildTemplate fill in the
 * certificate and signs it as the last step. The filling has an order too: names and public key go
 * in before the extensions, because some extensions are computed from them. OpenSSL objects sit in
 * owning pointers, so an early return on an error frees them.
 */
#include "certificates/create.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>

#include "certificates/keys.h"
#include "certificates/openssl_error.h"
#include "certificates/pem.h"

namespace vivodareze::certificates {
namespace {

// Goes into each default subject as the organization, and serves as the common name when the
// options offer none.
constexpr std::string_view kOrganization = "SorvelDB";

// Makes a deleter type out of an OpenSSL free function. It has no state, and unique_ptr does not
// call it for null.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// Frees the list and the names in it, so a list that is only partly filled when an error occurs
// does not leak.
void FreeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, FreeGeneralNames>>;

Error OpenSSLFailure(std::string_view what) { return Errorf("{}: {}", what, TakeOpenSSLError()); }

// Appends one entry at the end of the name (-1) as a component of its own (0). OpenSSL checks the
// length limits of the known fields here, so a three-letter country such as "USA" is an error.
Result<void> AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Failure(Errorf("invalid subject entry {}: {}", OBJ_nid2sn(nid), TakeOpenSSLError()));
  }
  return Ok();
}

// An explicit Subject is used as it stands, even if it is empty, and options.CommonName is then
// ignored. Without one the subject is the organization plus the best common name at hand.
Result<NamePtr> BuildSubject(const CreateCertificateOptions& options) {
  NamePtr name(X509_NAME_new());
  if (!name) return Failure(OpenSSLFailure("subject"));
  if (options.Subject) {
    const DistinguishedName& dn = *options.Subject;
    const std::pair<int, const std::vector<std::string>*> lists[] = {
        {NID_countryName, &dn.Country},          {NID_organizationName, &dn.Organization},
        {NID_organizationalUnitName, &dn.OrganizationalUnit},
        {NID_localityName, &dn.Locality},        {NID_stateOrProvinceName, &dn.Province},
        {NID_streetAddress, &dn.StreetAddress},  {NID_postalCode, &dn.PostalCode},
    };
    // A field with several values gives several entries. The order of this table is the order in
    // the name, and name comparison depends on it.
    for (const auto& [nid, values] : lists) {
      for (const auto& v : *values) VZ_TRY(AddNameEntry(name.get(), nid, v));
    }
    if (!dn.SerialNumber.empty()) VZ_TRY(AddNameEntry(name.get(), NID_serialNumber, dn.SerialNumber));
    if (!dn.CommonName.empty()) VZ_TRY(AddNameEntry(name.get(), NID_commonName, dn.CommonName));
    return name;
  }
  // The first one present wins: CommonName, first email address, first host, organization. With
  // only Hosts {"db1", "db2"} the common name is "db1".
  std::string_view cn = kOrganization;
  if (!options.CommonName.empty()) {
    cn = options.CommonName;
  } else if (!options.EmailAddresses.empty()) {
    cn = options.EmailAddresses.front();
  } else if (!options.Hosts.empty()) {
    cn = options.Hosts.front();
  }
  VZ_TRY(AddNameEntry(name.get(), NID_organizationName, kOrganization));
  VZ_TRY(AddNameEntry(name.get(), NID_commonName, cn));
  return name;
}

// The address bytes of a host that is an IP address (4 bytes for IPv4 and
// IPv4-mapped IPv6, 16 for other IPv6), nullopt for a host name.
std::optional<std::string> ParseIP(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buf.data()), 4);
  }
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), buf.begin())) {
      return std::string(reinterpret_cast<const char*>(buf.data()) + 12, 4);
    }
    return std::string(reinterpret_cast<const char*>(buf.data()), 16);
  }
  return std::nullopt;
}

// Appends a copy of value to names. For GEN_IPADD the value must be the raw address bytes from
// ParseIP, not the printed address; the other types used here hold text.
Result<void> PushName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* str = ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  if (gn == nullptr || str == nullptr ||
      ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
    // Either pointer may be null here, and both free functions accept that.
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(str);
    return Failure(OpenSSLFailure("subject alternative name"));
  }
  // From here on gn owns str, so the failure path below frees gn alone; freeing str as well would
  // be a double free.
  GENERAL_NAME_set0_value(gn, type, str);
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return Failure(OpenSSLFailure("subject alternative name"));
  }
  return Ok();
}

Result<void> AddSubjectAltNames(X509* cert, const CreateCertificateOptions& options) {
  // With nothing to list, the extension is left out rather than added empty.
  if (options.Hosts.empty() && options.EmailAddresses.empty()) return Ok();
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return Failure(OpenSSLFailure("subject alternative name"));
  for (const auto& host : options.Hosts) {
    // Verifiers look for an IP address among the address entries and not among the DNS names, so
    // the two kinds must be kept apart.
    if (auto ip = ParseIP(host)) {
      VZ_TRY(PushName(names.get(), GEN_IPADD, *ip));
    } else {
      VZ_TRY(PushName(names.get(), GEN_DNS, host));
    }
  }
  for (const auto& email : options.EmailAddresses) VZ_TRY(PushName(names.get(), GEN_EMAIL, email));
  // Critical only when the subject itself names nothing (RFC 5280 4.2.1.6).
  int critical = X509_NAME_entry_count(X509_get_subject_name(cert)) == 0 ? 1 : 0;
  // This call encodes the list into the certificate, so names still owns its memory and frees it
  // on return.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) != 1) {
    return Failure(OpenSSLFailure("subject alternative name"));
  }
  return Ok();
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// certificate stores its own copy, so ext is freed here in either case.
Result<void> AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Failure(Errorf("extension {}: {}", OBJ_nid2sn(nid), TakeOpenSSLError()));
  }
  return Ok();
}

// Picks the hash to suit the size of the signing key's curve. P-256 and RSA keys fall through to
// SHA-256. The argument is the key that signs, which is the CA's key if there is a CA.
const EVP_MD* DigestFor(const PrivateKey& signer) {
  if (signer.Type() == KeyType::kECDSA) {
    std::string curve = signer.CurveName();
    if (curve == "P-384") return EVP_sha384();
    if (curve == "P-521") return EVP_sha512();
  }
  return EVP_sha256();
}

// A curve name takes precedence over RSABits, and zero bits means the default size.
Result<PrivateKey> NewKey(const CreateCertificateOptions& options) {
  if (!options.ECDSACurve.empty()) return GenerateECDSAKey(options.ECDSACurve);
  return GenerateRSAKey(options.RSABits == 0 ? kDefaultRSABits : options.RSABits);
}

Result<IntegerPtr> RandomSerial() {
  std::array<unsigned char, 16> bytes{};  // uniform below 2^128
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Failure(Errorf("failed to generate serial number: {}", TakeOpenSSLError()));
  }
  BNPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // A failed BN_bin2bn is passed on as a null serial, so one check covers both conversions. The
  // bytes are read as an unsigned number, so the serial is not negative.
  IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) return Failure(Errorf("failed to generate serial number: {}", TakeOpenSSLError()));
  return serial;
}

// Fills in everything but the signature.
Result<void> BuildTemplate(X509* cert, const CreateCertificateOptions& options, const PrivateKey& key,
                           ASN1_INTEGER* serial, const X509Certificate* issuer) {
  auto subject = BuildSubject(options);
  if (!subject) return Failure(subject.error());
  // A certificate that bears its issuer's name reads as self-signed, and
  // verifiers refuse it ("self-signed certificate", "unknown ca"): with the
  // defaults a CA and the certificates it signs would both be "SorvelDB".
  // Such a certificate is named for what it is instead.
  if (issuer && !options.Subject &&
      X509_NAME_cmp(subject->get(), X509_get_subject_name(issuer->native())) == 0) {
    // Only the subject is built from this copy, so hosts and email addresses still reach the
    // alternative names unchanged. IsCA is tested before IsClientAuth, so a CA with both flags is
    // named as a CA.
    CreateCertificateOptions renamed = options;
    renamed.CommonName = fmt::format("{} {}", kOrganization,
                                     options.IsCA ? "CA" : options.IsClientAuth ? "client" : "server");
    subject = BuildSubject(renamed);
    if (!subject) return Failure(subject.error());
  }

  // One reading of the clock for both ends of the validity.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto valid_for = std::chrono::duration_cast<std::chrono::seconds>(
      options.ValidFor == Duration(0) ? kDefaultValidFor : options.ValidFor);
  // ASN1_TIME_adj takes whole days and the remaining seconds separately: 90000 seconds become 1
  // day and 3600 seconds.
  long days = static_cast<long>(valid_for.count() / 86400);
  long secs = static_cast<long>(valid_for.count() % 86400);

  // The public key is that of the new certificate, even if a CA signs it. Without an issuer the
  // certificate's own subject is also its issuer name, which is what makes it self-signed.
  if (X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_serialNumber(cert, serial) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert), now, static_cast<int>(days), secs) == nullptr ||
      X509_set_subject_name(cert, subject->get()) != 1 ||
      X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->native()) : subject->get()) != 1 ||
      X509_set_pubkey(cert, key.native()) != 1) {
    return Failure(New(TakeOpenSSLError()));
  }

  X509V3_CTX ctx;
  // The context tells the extension code where to read keys from: "hash" below uses the public key
  // already set on cert, and "keyid" uses the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer->native() : cert, cert, nullptr, nullptr, 0);
  // Verifiers accept a certificate as an issuer only if its key usage, when present, allows
  // keyCertSign, so a CA needs it.
  VZ_TRY(AddConfExtension(cert, &ctx, NID_key_usage,
                          options.IsCA ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                                       : "critical,digitalSignature,keyEncipherment"));
  VZ_TRY(AddConfExtension(cert, &ctx, NID_ext_key_usage,
                          options.IsClientAuth ? "anyExtendedKeyUsage,clientAuth"
                                               : "anyExtendedKeyUsage,serverAuth"));
  VZ_TRY(AddConfExtension(cert, &ctx, NID_basic_constraints,
                          options.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  // Key identifiers let verifiers pick the right issuer when a CA is renewed.
  if (options.IsCA) VZ_TRY(AddConfExtension(cert, &ctx, NID_subject_key_identifier, "hash"));
  // The authority identifier is a copy of the issuer's subject identifier, so it is added only if
  // the issuer has one. A self-signed certificate gets none.
  if (issuer && X509_get0_subject_key_id(issuer->native()) != nullptr) {
    VZ_TRY(AddConfExtension(cert, &ctx, NID_authority_key_identifier, "keyid"));
  }
  // Must come after the subject is set, since its entry count decides whether the extension is
  // critical.
  VZ_TRY(AddSubjectAltNames(cert, options));
  return Ok();
}

// Without a CA the new key signs its own certificate. With one, the first certificate in the CA's
// list is the issuer and the CA's key signs.
Result<X509Certificate> SignCertificate(const CreateCertificateOptions& options, const PrivateKey& key,
                                        ASN1_INTEGER* serial, const CA* ca) {
  const X509Certificate* issuer = nullptr;
  PrivateKey signer = key;
  if (ca != nullptr) {
    if (ca->Certificate.empty() || !ca->Certificate.front()) {
      return Failure(New("x509: the CA holds no certificate"));
    }
    issuer = &ca->Certificate.front();
    signer = ca->PrivateKey;
    if (!signer) return Failure(New("x509: the CA holds no private key"));
    // A key that does not belong to the issuer would still produce a signature, but one that no
    // verifier could check against the CA certificate.
    if (X509_check_private_key(issuer->native(), signer.native()) != 1) {
      // The failed check leaves an entry in OpenSSL's error queue. It is cleared so that a later,
      // unrelated failure does not report it.
      ERR_clear_error();
      return Failure(New("x509: provided PrivateKey doesn't match parent's PublicKey"));
    }
  }
  X509Ptr cert(X509_new());
  if (!cert) return Failure(New(TakeOpenSSLError()));
  VZ_TRY(BuildTemplate(cert.get(), options, key, serial, issuer));
  // The signature covers all the fields, so nothing in the certificate may change after this.
  // X509_sign returns the signature size, and zero means failure.
  if (X509_sign(cert.get(), signer.native(), DigestFor(signer)) <= 0) {
    return Failure(New(TakeOpenSSLError()));
  }
  return X509Certificate::Adopt(cert.release());
}

}  // namespace

// The key is new on each call, and with a CA the result also carries the CA's certificates. A null
// ca asks for a self-signed certificate.
Result<CertificateAndKey> CreateCertificate(const CreateCertificateOptions& options, const CA* ca) {
  auto key = NewKey(options);
  if (!key) return Failure(key.error());

  auto serial = RandomSerial();
  if (!serial) return Failure(serial.error());
  auto cert = SignCertificate(options, *key, serial->get(), ca);
  if (!cert) {
    return Failure(WithMessage(cert.error(), ca ? "Failed to create signed certificate"
                                                : "Failed to create self-signed certificate"));
  }

  CertificateAndKey out;
  out.Certificate = EncodePEM(PEMBlock{"CERTIFICATE", {}, cert->Raw()});
  if (ca != nullptr) {
    // The new certificate comes first and the CA's follow in their stored order, which is the
    // leaf-first order that TLS expects of a chain.
    for (const auto& c : ca->Certificate) out.Certificate += EncodePEM(PEMBlock{"CERTIFICATE", {}, c.Raw()});
  }
  auto block = pemBlockForKey(*key);
  if (!block) return Failure(block.error());
  // If there is no block for this key, Key stays empty and the call still succeeds.
  if (*block) out.Key = EncodePEM(**block);
  return out;
}

Result<CertificatesAndKey> LoadFromPEM(std::string_view cert, std::string_view key) {
  CertificatesAndKey out;
  std::string_view rest = cert;
  while (auto block = DecodePEM(rest)) {
    // Blocks of other types, or with PEM headers, are skipped, so a text that mixes keys and
    // certificates can be passed. A certificate block that does not parse fails the whole load.
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    auto parsed = X509Certificate::ParseDER(block->Bytes);
    if (!parsed) return Failure(WithStack(parsed.error()));
    out.Certificates.push_back(std::move(*parsed));
  }
  if (out.Certificates.empty()) {
    // Swapped certificate and key arguments must not put the key into an
    // error message (and from there into a log).
    bool holds_key = cert.find("PRIVATE KEY") != std::string_view::npos;
    return Failure(Errorf("No CERTIFICATE's found in '{}'", holds_key ? std::string_view("<masked>") : cert));
  }

  rest = key;
  while (auto block = DecodePEM(rest)) {
    // The first private key block decides: if it parses it is returned and later ones are not
    // read, and if it does not the load fails.
    if (!IsPrivateKeyBlockType(block->Type)) continue;
    auto parsed = parsePrivateKey(block->Bytes);
    if (!parsed) return Failure(WithStack(parsed.error()));
    out.PrivateKey = std::move(*parsed);
    return out;
  }
  return Failure(New("No PRIVATE KEY found in the key text"));
}

// The order of the certificates is kept, and SignCertificate uses the first as issuer, so the CA's
// own certificate must lead the text. Whether the key belongs to it is checked there, when
// signing.
Result<CA> LoadCAFromPEM(std::string_view cert, std::string_view key) {
  auto loaded = LoadFromPEM(cert, key);
  if (!loaded) return Failure(loaded.error());
  return CA{std::move(loaded->Certificates), std::move(loaded->PrivateKey)};
}

}  // namespace vivodareze::certificates
