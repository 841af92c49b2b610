/*
 * Exercises the loading of TLS settings from PEM texts and their installation in OpenSSL contexts.
 * The first tests need no connection: they compare the loaded material, the exact error texts and
 * the expiry date. The handshake tests start from the fixture's contexts, add trust and
 * credentials, and pass them to Handshake, which runs both ends in one thread over memory.
 * Contexts must be fully configured before that call, because SSL_new copies their settings into
 * the connection.
 */
#include "certificates/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "certificates/pem.h"
#include "certificates/testing/test_material.h"

namespace vivodareze::certificates {
namespace {

using testing::IssueLeaf;
using testing::RootCA;

TEST(LoadCertPool, Cases) {
  // Empty text is a success without a pool: the outer Result holds a value while the inner
  // optional does not.
  auto none = LoadCertPool("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Three ways to hold no usable certificate: no PEM at all, a PEM block of another type, and a
  // CERTIFICATE block whose bytes are not DER.
  for (std::string bad : {std::string("not pem"), RootCA().Key,
                          EncodePEM(PEMBlock{"CERTIFICATE", {}, "unparsable"})}) {
    auto pool = LoadCertPool(bad);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Text(), "Invalid certificate");
  }

  auto leaf = IssueLeaf({});
  // The key block behind the certificates must be passed over: the pool holds the two certificates
  // of the leaf's text, and PEM() gives back exactly that text without the key.
  auto pool = LoadCertPool(leaf.Certificate + leaf.Key);
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(pool->has_value());
  EXPECT_EQ((*pool)->Size(), 2u);
  EXPECT_EQ((*pool)->PEM(), leaf.Certificate);
}

TEST(CreateTLSConfigFromAuthentication, Cases) {
  CreateCertificateOptions client_options;
  client_options.IsClientAuth = true;
  auto client = IssueLeaf(client_options);
  // Made with the same options as the first leaf, so its key has the same type but another value.
  // That reaches the "does not match" error rather than the key type error.
  auto other = IssueLeaf(client_options);

  auto full = CreateTLSConfigFromAuthentication(
      StaticTLSAuthentication(RootCA().Certificate, client.Certificate, client.Key), false);
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_FALSE(full->InsecureSkipVerify);
  ASSERT_TRUE(full->RootCAs.has_value());
  EXPECT_EQ(full->RootCAs->Size(), 1u);
  ASSERT_EQ(full->Certificates.size(), 1u);
  // The chain keeps both certificates of the client's text, not just the leaf.
  EXPECT_EQ(full->Certificates[0].Certificate.size(), 2u);

  // A certificate without its key presents nothing, and is no error.
  auto no_key = CreateTLSConfigFromAuthentication(StaticTLSAuthentication("", client.Certificate, ""), true);
  ASSERT_TRUE(no_key.has_value());
  EXPECT_TRUE(no_key->InsecureSkipVerify);
  // An empty CA text leaves RootCAs unset, which selects the system's roots; an empty pool would
  // instead trust nobody.
  EXPECT_FALSE(no_key->RootCAs.has_value());
  EXPECT_TRUE(no_key->Certificates.empty());

  struct Case {
    const char* name;
    std::string ca, cert, key, want;
  };
  // Each row is compared with the whole error text. An empty CA is no error, so the rows without
  // one get as far as the check of certificate and key.
  for (const Case& c : {
           Case{"bad CA", "nothing", "", "", "Invalid certificate"},
           Case{"foreign key", "", client.Certificate, other.Key, "tls: private key does not match public key"},
           Case{"RSA key for ECDSA certificate", "", client.Certificate, testing::DefaultRSACertificate().Key,
                "tls: private key type does not match public key type"},
           Case{"certificate as key", "", client.Certificate, RootCA().Certificate,
                "tls: found a certificate rather than a key in the PEM for the private key"},
           Case{"no PEM key", "", client.Certificate, "xyz", "tls: failed to find any PEM data in key input"},
           Case{"no PEM certificate", "", "xyz", client.Key,
                "tls: failed to find any PEM data in certificate input"},
           Case{"key as certificate", "", client.Key, client.Key,
                "tls: failed to find certificate PEM data in certificate input, after skipping PEM blocks of "
                "the following types: [EC PRIVATE KEY]"},
       }) {
    SCOPED_TRACE(c.name);
    auto settings = CreateTLSConfigFromAuthentication(StaticTLSAuthentication(c.ca, c.cert, c.key), false);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().Text(), c.want);
  }
}

TEST(GetCertificateExpirationDate, EarliestOfFirstChain) {
  CreateCertificateOptions options;
  // Thirty days is far less than the root's ten years, so the earliest end in the chain has to be
  // the leaf's.
  options.ValidFor = std::chrono::hours(24 * 30);
  auto leaf = IssueLeaf(options);  // the root CA lives ten years
  auto pair = X509KeyPair(leaf.Certificate, leaf.Key);
  ASSERT_TRUE(pair.has_value());

  TLSSettings settings;
  settings.Certificates.push_back(*pair);
  auto expiry = GetCertificateExpirationDate(&settings);
  ASSERT_TRUE(expiry.has_value());
  auto leaf_cert = X509Certificate::ParseDER(pair->Certificate[0]);
  EXPECT_EQ(*expiry, leaf_cert->NotAfter());
  // One day of slack over the leaf's 30 days; an answer taken from the root would be years past
  // this bound.
  EXPECT_LT(*expiry - std::chrono::system_clock::now(), std::chrono::hours(24 * 31));

  // Certificates that do not parse are skipped.
  settings.Certificates[0].Certificate.insert(settings.Certificates[0].Certificate.begin(), "junk");
  // The junk now sits at index 0 and the leaf at index 1, so the same expiry shows that the search
  // goes on past an entry it cannot parse.
  EXPECT_EQ(GetCertificateExpirationDate(&settings), expiry);

  EXPECT_FALSE(GetCertificateExpirationDate(nullptr).has_value());
  // Settings without a chain. The temporary lives until the end of the full expression, so the
  // pointer is valid during the call.
  EXPECT_FALSE(GetCertificateExpirationDate(&*std::make_unique<TLSSettings>()).has_value());
  TLSSettings junk_only;
  junk_only.Certificates.push_back(Keyfile{{"junk"}, {}});
  EXPECT_FALSE(GetCertificateExpirationDate(&junk_only).has_value());
}

// Runs a TLS handshake between two contexts over a memory BIO pair.
struct HandshakeResult {
  bool client_ok = false;
  bool server_ok = false;
  // Starts at -1 because X509_V_OK is 0: a result that was never filled in cannot pass for a
  // success.
  long client_verify = -1;
  bool server_got_client_certificate = false;
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this value means
  // something only together with server_got_client_certificate.
  long server_verify = -1;
};

// Alternates between the two ends: the client runs until it needs an answer, then the server,
// until both finish or one fails. The contexts stay the caller's; the result holds plain values
// only, so it outlives both connections.
HandshakeResult Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host) {
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  // What is written to one BIO of the pair is read from the other. A size of 0 selects OpenSSL's
  // default buffer size.
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  // Each SSL takes ownership of its BIO, given here for both reading and writing, so SSL_free
  // releases it as well.
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  // This makes the name part of the certificate verification; the next call only sends it to the
  // server as SNI.
  SSL_set1_host(client, host);
  SSL_set_tlsext_host_name(client, host);

  HandshakeResult r;
  bool client_failed = false;
  bool server_failed = false;
  // The limit on rounds ends the loop when both ends wait for data that never comes; the test then
  // sees a handshake that is not ok instead of hanging.
  for (int round = 0; round < 50 && !(r.client_ok && r.server_ok) && !client_failed && !server_failed; ++round) {
    if (!r.client_ok) {
      int rc = SSL_do_handshake(client);
      r.client_ok = rc == 1;
      int err = SSL_get_error(client, rc);
      // WANT_READ and WANT_WRITE only mean that the other end has to move first; other errors are
      // final.
      client_failed = rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    }
    if (!r.server_ok) {
      int rs = SSL_do_handshake(server);
      r.server_ok = rs == 1;
      int err = SSL_get_error(server, rs);
      server_failed = rs != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    }
  }
  r.client_ok = r.client_ok && !client_failed;
  r.server_ok = r.server_ok && !server_failed;
  r.client_verify = SSL_get_verify_result(client);
  // A borrowed pointer: it is not freed here, and it must be looked at before SSL_free(server).
  X509* peer = SSL_get0_peer_certificate(server);
  r.server_got_client_certificate = peer != nullptr;
  r.server_verify = SSL_get_verify_result(server);
  SSL_free(client);
  SSL_free(server);
  // A refused handshake leaves entries in the thread's error queue, which could otherwise show up
  // in later OpenSSL calls.
  ERR_clear_error();
  return r;
}

// Prepares a server context that presents a certificate for localhost and a client context still
// without settings. The client's certificate comes from a CA other than the root, so a test can
// give either side the right or the wrong issuer to trust.
class TLSHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    CreateCertificateOptions server_options;
    // The tests connect to "localhost", so that name has to be among the hosts or the client's
    // name check would fail.
    server_options.Hosts = {"localhost", "127.0.0.1"};
    auto server = IssueLeaf(server_options);
    auto keyfile = NewKeyfile(server.Certificate + server.Key);
    ASSERT_TRUE(keyfile.has_value());
    ASSERT_TRUE(UseCertificate(*keyfile, server_ctx_).has_value());

    // The client-authentication CA is made the way the command line makes
    // it: a CA without the client-authentication mark.
    const testing::NewCA ca = testing::MakeCA("Client Auth CA");
    client_ca_pem_ = ca.pem.Certificate;
    CreateCertificateOptions client_options;
    client_options.CommonName = "operator";
    client_options.IsClientAuth = true;
    client_ = IssueLeaf(client_options, &ca.handle);
  }
  void TearDown() override {
    // Runs even after a failed assertion in SetUp; SSL_CTX_free accepts the null a context starts
    // with.
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
  }

  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::string client_ca_pem_;
  CertificateAndKey client_;
};

TEST_F(TLSHandshake, MutualAuthenticationWithMaterialFromThisPackage) {
  auto client_cas = LoadCertPool(client_ca_pem_);
  ASSERT_TRUE(client_cas.has_value());
  ASSERT_TRUE(VerifyClientCertificates(**client_cas, server_ctx_).has_value());

  // Each side trusts the issuer of the other's certificate: the client the root CA, the server the
  // client-authentication CA.
  auto settings = CreateTLSConfigFromAuthentication(
      StaticTLSAuthentication(RootCA().Certificate, client_.Certificate, client_.Key), false);
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(ApplyToSSLContext(*settings, client_ctx_).has_value());

  auto r = Handshake(server_ctx_, client_ctx_, "localhost");
  EXPECT_TRUE(r.client_ok);
  EXPECT_TRUE(r.server_ok);
  EXPECT_EQ(r.client_verify, X509_V_OK);
  EXPECT_TRUE(r.server_got_client_certificate);
  EXPECT_EQ(r.server_verify, X509_V_OK);
}

TEST_F(TLSHandshake, ServerVerificationFailsAgainstAnotherCAUnlessSkipped) {
  // The client trusts only the client-auth CA, which did not issue the server's certificate.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    // A new context for each pass, so nothing installed by the first pass carries over into the
    // second.
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    auto settings = CreateTLSConfigFromAuthentication(StaticTLSAuthentication(client_ca_pem_, "", ""), skip);
    ASSERT_TRUE(settings.has_value());
    ASSERT_TRUE(ApplyToSSLContext(*settings, client_ctx).has_value());
    auto r = Handshake(server_ctx_, client_ctx, "localhost");
    SSL_CTX_free(client_ctx);
    EXPECT_EQ(r.client_ok, skip);
    if (!skip) {
      EXPECT_NE(r.client_verify, X509_V_OK);
    }
  }
}

TEST_F(TLSHandshake, ClientCertificateFromAnotherCAIsRefused) {
  // The server trusts the root CA for clients; the client's certificate comes
  // from the client-auth CA.
  auto root_pool = LoadCertPool(RootCA().Certificate);
  ASSERT_TRUE(VerifyClientCertificates(**root_pool, server_ctx_).has_value());
  // The client trusts the right root and so accepts the server; what remains to be refused is its
  // own certificate.
  auto settings = CreateTLSConfigFromAuthentication(
      StaticTLSAuthentication(RootCA().Certificate, client_.Certificate, client_.Key), false);
  ASSERT_TRUE(ApplyToSSLContext(*settings, client_ctx_).has_value());
  auto r = Handshake(server_ctx_, client_ctx_, "localhost");
  // Only the server's side is checked: under TLS 1.3 a client can complete its handshake before
  // the server has judged the client certificate.
  EXPECT_FALSE(r.server_ok);
}

}  // namespace
}  // namespace vivodareze::certificates
