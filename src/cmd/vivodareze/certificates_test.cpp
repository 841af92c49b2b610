// The create commands in a scratch directory, their files checked with
// OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cmd/vivodareze/testing/operator_bed.h"
#include "platform/http/server.h"
#include "platform/http/testing/test_client.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A file that can't be opened reads as an empty string, so a missing output shows up in the checks
// on the content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  // The BIO reads straight from the string without copying it, so the text must outlive it. The
  // reader skips PEM blocks of other types, which lets the same function take a keyfile with a
  // private key in it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x, X509_free);
  BIO_free(bio);
  return out;
}

// Certificates ahead of the key are skipped, so a whole keyfile can be passed. The caller owns the
// result and must free it; it is null when the text holds no readable key.
EVP_PKEY* Key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// Returns the permission bits alone, or -1 when stat fails, which the tests also use to show that
// a file was not made.
int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The given CA is the only trusted certificate and no intermediates are offered, so this holds
// only if the CA itself signed the leaf and both are within their validity. The store takes its
// own reference to the CA, so the caller's pointer stays valid after the cleanup.
bool Verifies(X509* leaf, X509* ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// Days from now until the certificate's end of validity.
int DaysLeft(X509* x) {
  int days = 0, secs = 0;
  // A null start time means now. Part days are cut off, so a certificate just made for 730 days
  // counts 729, which is why the tests allow a difference of one.
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x));
  return days;
}

// Runs in a scratch directory that becomes the working directory.
class CreateCommands : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in the string itself, so dir_ then holds the real name. The change of
  // directory is needed because the default filenames are relative.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vz_create_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  // Leaves the directory before removing it, so that later tests don't start in a working
  // directory that is gone.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    std::system(("rm -rf " + dir_).c_str());
  }
  // The create commands contact no server, so they have to work without an endpoint.
  Outcome Run(std::vector<std::string> args) { return bed_.Run(std::move(args), /*with_endpoint=*/false); }

  testing::OperatorBed bed_;
  std::string dir_, old_cwd_;
};

// Runs both commands with default filenames, which shows that the keyfile command finds what the
// CA command wrote.
TEST_F(CreateCommands, TLSCAAndKeyfileChainInOneDirectory) {
  Outcome ca = Run({"create", "tls", "ca"});
  ASSERT_EQ(ca.status, 0) << ca.log;
  EXPECT_EQ(ca.out, "Created CA certificate & key in tls-ca.crt, tls-ca.key\n"
                    "Make sure to store these files in a secure location.\n");
  EXPECT_EQ(Mode("tls-ca.crt"), 0644);
  EXPECT_EQ(Mode("tls-ca.key"), 0600);

  Outcome kf = Run({"create", "tls", "keyfile", "--host=127.0.0.1,db.example.com"});
  ASSERT_EQ(kf.status, 0) << kf.log;
  EXPECT_EQ(kf.out, "Created keyfile in tls.keyfile\nMake sure to store this file in a secure location.\n");
  EXPECT_EQ(Mode("tls.keyfile"), 0600);

  auto ca_certs = Certificates(Slurp("tls-ca.crt"));
  auto chain = Certificates(Slurp("tls.keyfile"));
  ASSERT_EQ(ca_certs.size(), 1u);
  ASSERT_EQ(chain.size(), 2u) << "the leaf, then the CA";
  // The second certificate must be the very one in the CA file, not just one with the same name.
  EXPECT_EQ(X509_cmp(chain[1].get(), ca_certs[0].get()), 0);
  EXPECT_TRUE(Verifies(chain[0].get(), ca_certs[0].get()));
  // X509_check_ca gives 1 for a certificate whose basic constraints mark it as a CA and 0 for one
  // that can't sign others.
  EXPECT_EQ(X509_check_ca(ca_certs[0].get()), 1);
  EXPECT_EQ(X509_check_ca(chain[0].get()), 0);
  // A TLS keyfile is for servers only; the client authentication test checks the reverse.
  EXPECT_NE(X509_get_extended_key_usage(chain[0].get()) & XKU_SSL_SERVER, 0u);
  EXPECT_EQ(X509_get_extended_key_usage(chain[0].get()) & XKU_SSL_CLIENT, 0u);
  // The default lifetimes are 17520 hours for the keyfile, 730 days, and 131400 hours for the CA,
  // 5475 days.
  EXPECT_NEAR(DaysLeft(chain[0].get()), 730, 1);
  EXPECT_NEAR(DaysLeft(ca_certs[0].get()), 5475, 1);

  // 127.0.0.1 is an IP address entry, the name a DNS entry.
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(chain[0].get(), "db.example.com", 0, 0, nullptr), 1);
  // Makes sure the address was not also entered as a DNS name.
  EXPECT_NE(X509_check_host(chain[0].get(), "127.0.0.1", 0, 0, nullptr), 1);
  EVP_PKEY* key = Key(Slurp("tls.keyfile"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  // The key must belong to the first certificate of the chain, the leaf, and not to the CA.
  EXPECT_EQ(X509_check_private_key(chain[0].get(), key), 1);
  EVP_PKEY_free(key);
}

// The client side of the test above: extended key usage for clients only, a lifetime of 8760 hours
// or 365 days, and an email address in the certificate.
TEST_F(CreateCommands, ClientAuthCAAndKeyfile) {
  ASSERT_EQ(Run({"create", "client-auth", "ca"}).status, 0);
  Outcome kf = Run({"create", "client-auth", "keyfile", "--email=ops@example.com"});
  ASSERT_EQ(kf.status, 0) << kf.log;
  auto ca = Certificates(Slurp("client-auth-ca.crt"));
  auto chain = Certificates(Slurp("client-auth.keyfile"));
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(Verifies(chain[0].get(), ca[0].get()));
  EXPECT_NE(X509_get_extended_key_usage(chain[0].get()) & XKU_SSL_CLIENT, 0u);
  EXPECT_EQ(X509_get_extended_key_usage(chain[0].get()) & XKU_SSL_SERVER, 0u);
  EXPECT_NEAR(DaysLeft(chain[0].get()), 365, 1);
  EXPECT_EQ(X509_check_email(chain[0].get(), "ops@example.com", 0, 0), 1);
  // A borrowed pointer that belongs to the certificate, so unlike the result of Key it must not be
  // freed.
  EVP_PKEY* key = X509_get0_pubkey(chain[0].get());
  EXPECT_EQ(EVP_PKEY_get_bits(key), 521) << "P521 by default";
}

// A keyfile's certificate chain and its key, as PEM texts.
std::pair<std::string, std::string> SplitKeyfile(const std::string& text) {
  const std::string end = "-----END CERTIFICATE-----\n";
  // Searching from the end finds the last certificate, so the whole chain lands in the first part
  // and what follows, the key, in the second. Without a certificate the split is at 0 and the
  // whole text counts as the key.
  size_t key = text.rfind(end);
  key = key == std::string::npos ? 0 : key + end.size();
  return {text.substr(0, key), text.substr(key)};
}

// With the defaults a client-authentication CA and the keyfile it signs
// both named themselves "SorvelDB", so that the keyfile read as self-signed
// and the masters' handshake refused it ("unknown ca").
TEST_F(CreateCommands, AClientAuthKeyfileMadeWithTheDefaultsPassesTheMastersHandshake) {
  // The order matters: each keyfile command reads the CA files that the command before it wrote.
  for (std::vector<std::string> args : {std::vector<std::string>{"create", "tls", "ca"},
                                        {"create", "tls", "keyfile", "--host=localhost"},
                                        {"create", "client-auth", "ca"},
                                        {"create", "client-auth", "keyfile"}}) {
    Outcome made = Run(args);
    ASSERT_EQ(made.status, 0) << made.log;
  }
  auto ca = Certificates(Slurp("client-auth-ca.crt"));
  auto chain = Certificates(Slurp("client-auth.keyfile"));
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(chain.size(), 2u);
  // If both names were equal, the leaf's issuer would equal its own subject, which is the mark of
  // a self-signed certificate.
  EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(chain[0].get()), X509_get_subject_name(ca[0].get())), 0);
  EXPECT_TRUE(Verifies(chain[0].get(), ca[0].get()));

  // A server as the masters serve: TLS with the client CA.
  auto [server_cert, server_key] = SplitKeyfile(Slurp("tls.keyfile"));
  auto tls = std::make_shared<http::TLSConfig>();
  tls->certificate_pem = server_cert;
  tls->private_key_pem = server_key;
  tls->client_ca_pem = Slurp("client-auth-ca.crt");
  // Port 0 lets the system pick a free port, read back below through port(). The handler answers
  // with the number of verified client chains, so the body tells whether the client's certificate
  // was accepted.
  auto server = http::Server::Listen({.address = "127.0.0.1:0",
                                      .handler = [](http::ResponseWriter& w, http::Request& r) {
                                        w.Write(r.tls ? std::to_string(r.tls->verified_chains.size()) : "plain");
                                      },
                                      .tls = tls});
  ASSERT_TRUE(server) << server.error().Text();
  // Serve runs on its own thread so that the test can act as the client meanwhile.
  std::thread serving([&] { (void)(*server)->Serve(); });
  // Runs on every way out, also when a later ASSERT returns early: destroying a thread that was
  // not joined would terminate the process. Close comes first so that Serve can return and join
  // doesn't wait for ever.
  Defer stop([&] {
    (*server)->Close();
    serving.join();
  });
  auto [client_cert, client_key] = SplitKeyfile(Slurp("client-auth.keyfile"));
  // Two CAs are at work: the client trusts the TLS CA for the server's certificate, while its own
  // chain comes from the client authentication CA that the server was given.
  http::testing::ClientTLS client{
      .ca_pem = Slurp("tls-ca.crt"), .certificate_pem = client_cert, .private_key_pem = client_key};
  auto answer = http::testing::Fetch((*server)->port(), "GET", "/", {}, {}, &client);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "1") << "the client's chain verified";
}

TEST_F(CreateCommands, CertificateFilesAndCurves) {
  ASSERT_EQ(Run({"create", "tls", "ca", "--cert=ca/c.crt", "--key=ca/c.key"}).status, 0) << "a missing directory is made";
  // An empty curve selects an RSA key instead of an ECDSA one, checked below as 2048 bits.
  Outcome rsa = Run({"create", "tls", "certificate", "--cacert=ca/c.crt", "--cakey=ca/c.key", "--curve="});
  ASSERT_EQ(rsa.status, 0) << rsa.log;
  EXPECT_EQ(rsa.out, "Created certificate & key in tls.crt, tls.key\n"
                     "Make sure to store these files in a secure location.\n");
  auto chain = Certificates(Slurp("tls.crt"));
  ASSERT_EQ(chain.size(), 2u);
  EVP_PKEY* pub = X509_get0_pubkey(chain[0].get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  // Without host and e-mail the common name would be the default, the CA's
  // own: it names what the certificate is for instead.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(chain[0].get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "SorvelDB server");

  // The CA files are good here, so the failure comes from creating the certificate and not from
  // loading the CA.
  Outcome bad = Run({"create", "tls", "certificate", "--cacert=ca/c.crt", "--cakey=ca/c.key", "--curve=P999"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.log, HasSubstr(R"("message":"Failed to create certificate")"));
  EXPECT_THAT(bad.log, HasSubstr("Unknown curve 'P999'"));

  // The CA was written under ca/, so the default tls-ca.crt does not exist in this directory.
  Outcome no_ca = Run({"create", "tls", "keyfile"});
  EXPECT_EQ(no_ca.status, 1);
  EXPECT_THAT(no_ca.log, HasSubstr(R"("message":"Failed to read tls-ca.crt")"));
  // The certificate file is given as the key too: both reads succeed, and loading the pair is what
  // fails.
  Outcome not_a_ca = Run({"create", "tls", "keyfile", "--cacert=ca/c.crt", "--cakey=ca/c.crt"});
  EXPECT_EQ(not_a_ca.status, 1);
  EXPECT_THAT(not_a_ca.log, HasSubstr(R"("message":"Failed to load CA")"));
}

TEST_F(CreateCommands, Keystore) {
  // Refused before any file is read: there is no CA here.
  Outcome no_alias = Run({"create", "tls", "keystore", "--keystore-password=pw"});
  EXPECT_EQ(no_alias.status, 1);
  EXPECT_THAT(no_alias.log, HasSubstr(R"("message":"--alias missing")"));
  Outcome no_password = Run({"create", "tls", "keystore", "--alias=db"});
  EXPECT_EQ(no_password.status, 1);
  EXPECT_THAT(no_password.log, HasSubstr(R"("message":"--keystore-password missing")"));

  // From here on the CA exists, and with both flags set the command runs to its end.
  ASSERT_EQ(Run({"create", "tls", "ca"}).status, 0);
  Outcome ks = Run({"create", "tls", "keystore", "--alias=db", "--keystore-password=secret-pw"});
  ASSERT_EQ(ks.status, 0) << ks.log;
  EXPECT_EQ(ks.out, "Created keystore in tls.jks\nMake sure to store this files in a secure location.\n");
  std::string jks = Slurp("tls.jks");
  ASSERT_GE(jks.size(), 4u);
  // The explicit length compares exactly four bytes, whatever their values.
  EXPECT_EQ(jks.substr(0, 4), std::string("\xFE\xED\xFE\xED", 4));
  EXPECT_EQ(Mode("tls.jks"), 0600);
  // The password must not leak into the log.
  EXPECT_EQ(ks.log.find("secret-pw"), std::string::npos);
}

TEST_F(CreateCommands, JWTSecret) {
  Outcome o = Run({"create", "jwt-secret"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, "Created JWT secret in secret.jwt\nMake sure to store this files in a secure location.\n");
  std::string secret = Slurp("secret.jwt");
  // 32 random bytes by default, written as two hex digits each.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Mode("secret.jwt"), 0600);
  // 20 bytes give 40 digits, and the missing directory s is made on the way.
  ASSERT_EQ(Run({"create", "jwt-secret", "--length=20", "--secret=s/other.jwt"}).status, 0);
  EXPECT_EQ(Slurp("s/other.jwt").size(), 40u);
  EXPECT_NE(Slurp("secret.jwt"), Slurp("s/other.jwt").substr(0, 64));

  // 15 is just below the limit of 16; zero and a negative number must take the same refusal rather
  // than reach the allocation.
  for (const char* weak : {"--length=0", "--length=-4", "--length=15"}) {
    Outcome refused = Run({"create", "jwt-secret", weak, "--secret=weak.jwt"});
    EXPECT_EQ(refused.status, 1) << weak;
    EXPECT_THAT(refused.log, HasSubstr(R"("message":"--length must be at least 16 bytes")")) << weak;
    // The length is refused before anything is written, so not even an empty file is left.
    EXPECT_EQ(Mode("weak.jwt"), -1) << weak;
  }
  // The flag has a default name, so only an explicitly empty value gets to this message.
  Outcome no_name = Run({"create", "jwt-secret", "--secret="});
  EXPECT_THAT(no_name.log, HasSubstr(R"("message":"--secret missing")"));
}

// Covers each command that writes a secret, starting from files that others can read.
TEST_F(CreateCommands, SecretsAreNarrowedTo0600WhenTheFileExisted) {
  for (const char* f : {"secret.jwt", "tls-ca.key", "tls.keyfile", "tls.key", "tls.jks"}) {
    std::ofstream(f) << "old";
    ASSERT_EQ(::chmod(f, 0644), 0);
  }
  ASSERT_EQ(Run({"create", "jwt-secret"}).status, 0);
  // The CA has to come before the three commands after it, which sign with tls-ca.crt and
  // tls-ca.key. It also replaces the old text in tls-ca.key, which would not load as a key.
  ASSERT_EQ(Run({"create", "tls", "ca"}).status, 0);
  ASSERT_EQ(Run({"create", "tls", "keyfile"}).status, 0);
  ASSERT_EQ(Run({"create", "tls", "certificate"}).status, 0);
  ASSERT_EQ(Run({"create", "tls", "keystore", "--alias=a", "--keystore-password=p"}).status, 0);
  for (const char* f : {"secret.jwt", "tls-ca.key", "tls.keyfile", "tls.key", "tls.jks"}) {
    EXPECT_EQ(Mode(f), 0600) << f;
    // Shows that the file was really rewritten and not just given a new mode.
    EXPECT_NE(Slurp(f), "old") << f;
  }
  // The certificate is no secret and stays readable, though it is written by the same command as
  // tls.key.
  EXPECT_EQ(Mode("tls.crt"), 0644);
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
