/*
 * Checks certificate creation and PEM loading by parsing the produced text again and asking
 * OpenSSL what it holds. Blocks splits PEM text, Chain turns the blocks into certificates in the
 * same order, and the other helpers read one certificate or verify a chain through the native
 * OpenSSL handles. The tests go from self-signed certificates through leaves signed by a root or
 * an intermediate to refused CAs and PEM text that cannot be loaded. Many of them share the root
 * CA of the testing helpers, so a leaf and the root it is verified against belong together.
 */
#include "certificates/create.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "certificates/keys.h"
#include "certificates/pem.h"
#include "certificates/testing/test_material.h"

namespace vivodareze::certificates {
namespace {

using testing::IssueLeaf;
using testing::RootCA;
using testing::RootCAHandle;

// DecodePEM moves the local view `text` past each block it returns, so the loop ends when no
// further block is found. Text without a block gives an empty vector.
std::vector<PEMBlock> Blocks(std::string_view text) {
  std::vector<PEMBlock> out;
  while (auto b = DecodePEM(text)) out.push_back(std::move(*b));
  return out;
}

// Block order is kept, so index 0 is the leaf and its issuers follow. A block that does not parse
// fails the test but is left out, and the result is then shorter than the input. The block type is
// not looked at.
std::vector<X509Certificate> Chain(std::string_view pem) {
  std::vector<X509Certificate> out;
  for (const auto& b : Blocks(pem)) {
    auto c = X509Certificate::ParseDER(b.Bytes);
    EXPECT_TRUE(c.has_value());
    if (c) out.push_back(*c);
  }
  return out;
}

// Returns the purposes as OpenSSL NIDs in their encoded order, so comparing with a vector pins the
// order as well. A certificate without the extension gives an empty vector.
std::vector<int> ExtendedKeyUsages(const X509Certificate& c) {
  std::vector<int> out;
  // X509_get_ext_d2i decodes into a new object that the caller owns, hence the free before
  // returning. Null means that there is nothing to read or to free.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c.native(), NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

// Subject alternative names as "DNS:x", "IP:1.2.3.4", "email:x", in order.
std::vector<std::string> AltNames(const X509Certificate& c) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.native(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<size_t>(ASN1_STRING_length(value)));
    if (type == GEN_DNS) out.push_back("DNS:" + bytes);
    if (type == GEN_EMAIL) out.push_back("email:" + bytes);
    if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof(text));
      out.push_back("IP:" + std::string(text) + "/" + std::to_string(bytes.size()));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Gives the first subject entry of this kind, or "" when there is none, so an absent entry and an
// empty one look alike. The search starts after the given position, and -1 therefore includes
// entry 0.
std::string NameEntry(const X509Certificate& c, int nid) {
  X509_NAME* name = X509_get_subject_name(c.native());
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// Verifies `chain` (leaf first) against `root` for a TLS purpose; "" on success.
std::string Verify(const std::vector<X509Certificate>& chain, const X509Certificate& root, int purpose) {
  // The store holds the trusted certificates, and `root` is the only one put there. `chain` must
  // not be empty, because its front is the certificate being verified.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.native());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The issuers go in as untrusted: OpenSSL may use them to build a path, but the path must still
  // end at `root`. Index 0 is the leaf itself and is skipped.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].native());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain.front().native(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  std::string result;
  // Both 0 and negative results count as failure. The error code is held by the context, so it has
  // to be read before the context is freed.
  if (X509_verify_cert(ctx) != 1) result = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context points to the store and to the stack, so it goes first. sk_X509_free then releases
  // the stack alone, since the certificates pushed onto it still belong to `chain`.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

TEST(CreateCertificate, DefaultsGiveSelfSignedRSAServerCertificate) {
  const auto& made = testing::DefaultRSACertificate();
  auto chain = Chain(made.Certificate);
  ASSERT_EQ(chain.size(), 1u);
  const auto& cert = chain.front();

  EXPECT_EQ(NameEntry(cert, NID_commonName), "SorvelDB");
  EXPECT_EQ(NameEntry(cert, NID_organizationName), "SorvelDB");
  // Self-signed is shown in two steps: the issuer equals the subject, and the signature checks
  // against the certificate's own public key. Equal names alone would not prove who signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.native()), X509_get_issuer_name(cert.native())), 0);
  EXPECT_EQ(X509_verify(cert.native(), X509_get0_pubkey(cert.native())), 1);
  EXPECT_FALSE(cert.IsCA());
  // The whole mask is compared, so an extra right such as certificate signing fails the test. A
  // missing extension fails it too, because OpenSSL then reports all bits set.
  EXPECT_EQ(X509_get_key_usage(cert.native()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(ExtendedKeyUsages(cert), (std::vector<int>{NID_anyExtendedKeyUsage, NID_server_auth}));
  EXPECT_TRUE(AltNames(cert).empty());
  EXPECT_EQ(X509_get_signature_nid(cert.native()), NID_sha256WithRSAEncryption);
  // The span must be exact (365 * 86400 = 31536000 seconds), while the start is compared with the
  // current time and needs some tolerance, as the certificate was made a little earlier.
  EXPECT_EQ(cert.NotAfter() - cert.NotBefore(), std::chrono::seconds(31536000));
  auto age = std::chrono::system_clock::now() - cert.NotBefore();
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  auto blocks = Blocks(made.Key);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Type, "RSA PRIVATE KEY");
  auto key = parsePrivateKey(blocks[0].Bytes);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Type(), KeyType::kRSA);
  EXPECT_EQ(key->Bits(), 2048);
  // Parsing shows only that the key is well formed; this shows that it is the key the certificate
  // was issued for.
  EXPECT_EQ(X509_check_private_key(cert.native(), key->native()), 1);
}

// These certificates are self-signed, so the new key is also the signing key and its curve decides
// the digest. P-224 has no digest of its own size here and shares SHA-256 with P-256.
TEST(CreateCertificate, CurvesAndTheirSignatureDigests) {
  struct Case {
    std::string curve;
    std::string name;
    int signature_nid;
  };
  // The option takes the short form "P256", while the parsed key reports "P-256", so each case
  // carries both names.
  for (const Case& c : {Case{"P224", "P-224", NID_ecdsa_with_SHA256}, Case{"P256", "P-256", NID_ecdsa_with_SHA256},
                        Case{"P384", "P-384", NID_ecdsa_with_SHA384}, Case{"P521", "P-521", NID_ecdsa_with_SHA512}}) {
    SCOPED_TRACE(c.curve);
    CreateCertificateOptions options;
    options.ECDSACurve = c.curve;
    auto made = CreateCertificate(options);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    auto chain = Chain(made->Certificate);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(X509_get_signature_nid(chain[0].native()), c.signature_nid);
    auto blocks = Blocks(made->Key);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Type, "EC PRIVATE KEY");
    auto key = parsePrivateKey(blocks[0].Bytes);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->CurveName(), c.name);
  }
}

// Names are matched exactly: another letter case, the dashed form that CurveName reports, and real
// curves outside the four supported ones all fail. The error quotes the name as it was given.
TEST(CreateCertificate, UnknownCurvesFail) {
  for (std::string curve : {"p256", "P-256", "P192", "secp256k1"}) {
    CreateCertificateOptions options;
    options.ECDSACurve = curve;
    auto made = CreateCertificate(options);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), "Unknown curve '" + curve + "'");
  }
}

TEST(CreateCertificate, LeafSignedByCAVerifiesWithUsagesAndAltNames) {
  CreateCertificateOptions options;
  // One host for each form an address or name can take: IPv4, a DNS name, two IPv6 addresses, and
  // an IPv4 address mapped into IPv6.
  options.Hosts = {"10.1.2.3", "worker-1.example.com", "::1", "fd00::7", "::ffff:192.168.0.1"};
  options.EmailAddresses = {"ops@example.com"};
  auto leaf = IssueLeaf(options);

  auto chain = Chain(leaf.Certificate);
  ASSERT_EQ(chain.size(), 2u);  // leaf, then the CA
  auto root = Chain(RootCA().Certificate).front();
  EXPECT_EQ(chain[1].Raw(), root.Raw());
  // OpenSSL has to accept the leaf as a TLS server, which covers the signature, the validity
  // period, the issuer's right to sign and the key usages together.
  EXPECT_EQ(Verify(chain, root, X509_PURPOSE_SSL_SERVER), "");

  const auto& cert = chain[0];
  EXPECT_FALSE(cert.IsCA());
  EXPECT_EQ(X509_get_key_usage(cert.native()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(ExtendedKeyUsages(cert), (std::vector<int>{NID_anyExtendedKeyUsage, NID_server_auth}));
  EXPECT_EQ(AltNames(cert), (std::vector<std::string>{"IP:10.1.2.3/4", "DNS:worker-1.example.com", "IP:::1/16",
                                                      "IP:fd00::7/16", "IP:192.168.0.1/4", "email:ops@example.com"}));
  // These are OpenSSL's own matchers for the name or address of a peer. They return 1 for a match,
  // 0 for none and a negative value on error, so the test compares with 1 instead of testing for
  // non-zero.
  EXPECT_EQ(X509_check_host(cert.native(), "worker-1.example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.native(), "10.1.2.3", 0), 1);
  // The first e-mail address names the certificate when no common name is given.
  EXPECT_EQ(NameEntry(cert, NID_commonName), "ops@example.com");
  // A verifier looks for an issuer by name, so the leaf has to carry the root's subject exactly.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.native()), X509_get_subject_name(root.native())), 0);

  // The CA itself may sign.
  EXPECT_TRUE(root.IsCA());
  // The right to sign certificates comes on top of the two usages a leaf has; it does not replace
  // them.
  EXPECT_EQ(X509_get_key_usage(root.native()),
            uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
}

// The CA is made for clients as well, because OpenSSL applies the TLS client purpose to the
// extended key usage of an issuer and not just to that of the leaf.
TEST(CreateCertificate, ClientCertificateVerifiesForClients) {
  const testing::NewCA ca = testing::MakeCA("Client CA", /*is_client_auth=*/true);

  CreateCertificateOptions options;
  options.CommonName = "operator";
  options.IsClientAuth = true;
  auto chain = Chain(IssueLeaf(options, &ca.handle).Certificate);
  EXPECT_EQ(ExtendedKeyUsages(chain[0]), (std::vector<int>{NID_anyExtendedKeyUsage, NID_client_auth}));
  EXPECT_EQ(Verify(chain, ca.handle.Certificate[0], X509_PURPOSE_SSL_CLIENT), "");
  EXPECT_EQ(NameEntry(chain[0], NID_commonName), "operator");
}

// Signs a leaf with a CA that is itself signed by the root. The text returned for the intermediate
// is loaded back as a CA, which shows that the output of one call can serve as the issuer of the
// next.
TEST(CreateCertificate, CAWithTwoCertificatesGivesThreeBlockChain) {
  CreateCertificateOptions intermediate_options;
  intermediate_options.CommonName = "Intermediate";
  intermediate_options.IsCA = true;
  intermediate_options.ECDSACurve = "P384";
  auto intermediate = CreateCertificate(intermediate_options, &RootCAHandle());
  ASSERT_TRUE(intermediate.has_value()) << intermediate.error().Text();
  // The intermediate's PEM is already its chain: intermediate, root.
  auto ca = LoadCAFromPEM(intermediate->Certificate, intermediate->Key);
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  ASSERT_EQ(ca->Certificate.size(), 2u);

  // The leaf's own curve differs from that of its issuer, so the digest checked below can come
  // from just one of the two keys.
  CreateCertificateOptions options;
  options.Hosts = {"localhost"};
  options.ECDSACurve = "P256";
  auto leaf = CreateCertificate(options, &*ca);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Text();
  auto chain = Chain(leaf->Certificate);
  ASSERT_EQ(chain.size(), 3u);
  // The CA's certificates are appended byte for byte in the order the CA holds them, issuer first,
  // giving 1 + 2 = 3 blocks.
  EXPECT_EQ(chain[1].Raw(), ca->Certificate[0].Raw());
  EXPECT_EQ(chain[2].Raw(), ca->Certificate[1].Raw());
  // Signed by the P-384 intermediate, hence SHA-384.
  EXPECT_EQ(X509_get_signature_nid(chain[0].native()), NID_ecdsa_with_SHA384);
  // The root is left out of the presented chain, since it comes in as the trusted certificate.
  EXPECT_EQ(Verify({chain[0], chain[1]}, chain[2], X509_PURPOSE_SSL_SERVER), "");
}

TEST(CreateCertificate, SubjectCommonNameChoice) {
  struct Case {
    const char* name;
    CreateCertificateOptions options;
    std::string want_cn;
  };
  CreateCertificateOptions host_first;
  host_first.Hosts = {"192.0.2.1", "db.example.com"};
  CreateCertificateOptions email_over_host;
  email_over_host.Hosts = {"db.example.com"};
  email_over_host.EmailAddresses = {"a@example.com", "b@example.com"};
  // Copied from the e-mail case so that all three sources are set at once and the explicit name
  // has to beat both others.
  CreateCertificateOptions explicit_cn = email_over_host;
  explicit_cn.CommonName = "Explicit";
  for (const Case& c : {Case{"ip host", host_first, "192.0.2.1"}, Case{"email", email_over_host, "a@example.com"},
                  Case{"common name", explicit_cn, "Explicit"}}) {
    SCOPED_TRACE(c.name);
    auto leaf = IssueLeaf(c.options);
    auto cert = Chain(leaf.Certificate).front();
    EXPECT_EQ(NameEntry(cert, NID_commonName), c.want_cn);
    EXPECT_EQ(NameEntry(cert, NID_organizationName), "SorvelDB");
  }
  // The IP host is an address entry, the name a DNS entry.
  EXPECT_EQ(AltNames(Chain(IssueLeaf(host_first).Certificate).front()),
            (std::vector<std::string>{"IP:192.0.2.1/4", "DNS:db.example.com"}));
}

// A certificate signed by a CA never bears the CA's own name, or verifiers
// take it for self-signed: with the defaults both would be "SorvelDB".
TEST(CreateCertificate, WithTheDefaultsASignedCertificateIsNamedApartFromItsCA) {
  // A CA with the defaults, for clients or for servers.
  auto make_ca = [](bool client) {
    CreateCertificateOptions options;
    options.IsCA = true;
    options.IsClientAuth = client;
    options.ECDSACurve = "P256";
    auto pem = CreateCertificate(options, nullptr);
    EXPECT_TRUE(pem) << pem.error().Text();
    auto ca = LoadCAFromPEM(pem->Certificate, pem->Key);
    EXPECT_TRUE(ca) << ca.error().Text();
    // The self-signed CA keeps the plain default name, which is the name that the certificates
    // below must avoid.
    EXPECT_EQ(NameEntry(ca->Certificate[0], NID_commonName), "SorvelDB");
    return *ca;
  };
  const CA client_ca = make_ca(true), server_ca = make_ca(false);
  struct Case {
    const char* name;
    bool is_ca, client;
    std::vector<std::string> hosts;
    std::string want_cn;
    int purpose;
  };
  // Without a host, e-mail address or common name, the role is added to the default name; a host
  // replaces it altogether. X509_PURPOSE_ANY puts no TLS usage demands on the intermediate CA,
  // which is neither client nor server.
  const Case cases[] = {
      {"client", false, true, {}, "SorvelDB client", X509_PURPOSE_SSL_CLIENT},
      {"server", false, false, {}, "SorvelDB server", X509_PURPOSE_SSL_SERVER},
      {"intermediate CA", true, false, {}, "SorvelDB CA", X509_PURPOSE_ANY},
      {"server with a host", false, false, {"db.example.com"}, "db.example.com", X509_PURPOSE_SSL_SERVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateCertificateOptions options;
    options.IsCA = c.is_ca;
    options.IsClientAuth = c.client;
    options.Hosts = c.hosts;
    // The issuer has to suit the purpose being verified. The intermediate CA has `client` unset
    // and so goes to the server CA.
    const CA& ca = c.client ? client_ca : server_ca;
    auto chain = Chain(IssueLeaf(options, &ca).Certificate);
    EXPECT_EQ(NameEntry(chain[0], NID_commonName), c.want_cn);
    EXPECT_EQ(NameEntry(chain[0], NID_organizationName), "SorvelDB");
    // The CA is already the trusted root, so the new certificate is passed alone and must lead
    // straight to it.
    EXPECT_EQ(Verify({chain[0]}, ca.Certificate[0], c.purpose), "");
  }
}

// A given subject switches off the default organization as well as the CommonName option, so
// neither "SorvelDB" nor "Ignored" may turn up in the result.
TEST(CreateCertificate, GivenSubjectIsUsedUnchanged) {
  CreateCertificateOptions options;
  options.Subject = DistinguishedName{};
  options.Subject->Organization = {"Acme"};
  options.Subject->OrganizationalUnit = {"Sync"};
  options.Subject->CommonName = "From Subject";
  options.CommonName = "Ignored";
  options.ECDSACurve = "P256";
  auto made = CreateCertificate(options);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto cert = Chain(made->Certificate).front();
  // SubjectText lists the entries in reverse: the name is written as O, OU, CN and shown with CN
  // first.
  EXPECT_EQ(cert.SubjectText(), "CN=From Subject,OU=Sync,O=Acme");
}

TEST(CreateCertificate, ValidityAndSerial) {
  CreateCertificateOptions options;
  options.ECDSACurve = "P256";
  options.ValidFor = std::chrono::hours(24 * 30);
  options.ValidFrom = Time(std::chrono::seconds(1000));  // carried, not used
  auto a = Chain(IssueLeaf(options).Certificate).front();
  auto b = Chain(IssueLeaf(options).Certificate).front();
  EXPECT_EQ(a.NotAfter() - a.NotBefore(), std::chrono::hours(24 * 30));
  // A start taken from ValidFrom would lie 1000 seconds after the epoch, decades outside this
  // tolerance.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - a.NotBefore()), std::chrono::minutes(5));

  for (const auto& c : {a, b}) {
    // Passing null makes OpenSSL allocate a new number, which has to be freed in each pass. The
    // limit is an upper bound, because a serial with leading zero bits counts fewer than 128.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.native()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);
  }
  // Both certificates were made from the same options, so the serial has to come from something
  // other than the input. A result of 0 would mean equal.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.native()), X509_get0_serialNumber(b.native())), 0);
}

TEST(CreateCertificate, BadCAIsRefused) {
  CreateCertificateOptions options;
  options.ECDSACurve = "P256";

  // A CA without certificates is an error; it is not taken as a request for a self-signed
  // certificate, which is what a null CA means.
  CA empty;
  auto made = CreateCertificate(options, &empty);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Text().starts_with("Failed to create signed certificate: ")) << made.error().Text();

  // A key that does not belong to the CA certificate would sign an
  // unverifiable certificate.
  auto other_key = GenerateECDSAKey("P256");
  ASSERT_TRUE(other_key.has_value());
  // Each half is valid by itself: the shared root's certificate, paired with a fresh P-256 key
  // that was not made for it.
  CA mismatched{RootCAHandle().Certificate, *other_key};
  made = CreateCertificate(options, &mismatched);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(),
            "Failed to create signed certificate: x509: provided PrivateKey doesn't match parent's PublicKey");
}

TEST(LoadFromPEM, ReadsCertificatesAndFirstKey) {
  auto leaf = IssueLeaf({});
  // The key text holds two keys, the leaf's and then the root's. The last check would fail if the
  // second one were taken, because it is made against the first certificate.
  auto loaded = LoadFromPEM(leaf.Certificate, leaf.Key + RootCA().Key);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ(loaded->Certificates.size(), 2u);
  EXPECT_EQ(X509_check_private_key(loaded->Certificates[0].native(), loaded->PrivateKey.native()), 1);
}

TEST(LoadFromPEM, Errors) {
  auto leaf = IssueLeaf({});
  // The same bytes load without trouble under a plain block, so the added header must be the one
  // reason why no certificate is found.
  std::string der = Blocks(leaf.Certificate).front().Bytes;
  std::string with_headers = EncodePEM(PEMBlock{"CERTIFICATE", {{"Comment", "x"}}, der});

  // Without a private key in the certificate text, the error quotes that text in full.
  auto r = LoadFromPEM(with_headers, leaf.Key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "No CERTIFICATE's found in '" + with_headers + "'");

  // Swapped arguments: the key text never shows in the error.
  r = LoadFromPEM(leaf.Key, leaf.Certificate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "No CERTIFICATE's found in '<masked>'");

  r = LoadFromPEM(leaf.Certificate, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "No PRIVATE KEY found in the key text");

  // A key block that does not parse; its text must not show in the error.
  std::string bad_key = EncodePEM(PEMBlock{"EC PRIVATE KEY", {}, "secret-bytes-not-a-key"});
  // Going through LoadCAFromPEM also shows that it hands on the loader's error unchanged.
  auto ca = LoadCAFromPEM(leaf.Certificate, bad_key);
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().Text(), "tls: failed to parse private key");

  // Type and headers are acceptable here, so the failure has to come from parsing the content. The
  // wording of the error is left open.
  std::string bad_cert = EncodePEM(PEMBlock{"CERTIFICATE", {}, "garbage"});
  r = LoadFromPEM(bad_cert, leaf.Key);
  ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace vivodareze::certificates
