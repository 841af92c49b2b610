/*
 * Exercises keyfiles on real files in a temporary directory, and the private key parser on DER
 * that OpenSSL encodes independently of the code under test. Small helpers build paths, read back
 * contents and modes, and turn a generated PEM key into a PrivateKey for comparison. The cases fix
 * the file layout, the permissions, the choice of blocks and the exact error texts, so a change of
 * wording in an error fails here too.
 */
#include "certificates/keyfile.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "certificates/files.h"
#include "certificates/keys.h"
#include "certificates/pem.h"
#include "certificates/testing/test_material.h"

namespace vivodareze::certificates {
namespace {

using testing::IssueLeaf;
using testing::RootCA;
using testing::TempDir;

// Tests build the same path more than once, so TempDir has to give the same directory on repeated
// calls.
std::string Path(const std::string& name) { return TempDir() + "/" + name; }

// A failed read marks the test as failed but lets it go on with an empty string.
std::string Slurp(const std::string& path) {
  auto content = ReadFile(path);
  EXPECT_TRUE(content.has_value());
  return content ? *content : "";
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // the result compares directly with 0600.
  return st.st_mode & 07777;
}

// A DER encoding of `key` made by OpenSSL in the given structure
// ("type-specific", "PrivateKeyInfo", "EncryptedPrivateKeyInfo").
std::string Encode(const PrivateKey& key, const char* structure, const char* type = "DER") {
  // A null output pointer makes OpenSSL allocate the buffer, which is copied into the string and
  // then freed below.
  unsigned char* out = nullptr;
  size_t len = 0;
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.native(), EVP_PKEY_KEYPAIR, type, structure, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (std::string_view(structure) == "EncryptedPrivateKeyInfo") {
    static constexpr unsigned char kPass[] = "pass";
    OSSL_ENCODER_CTX_set_cipher(ctx, "AES-256-CBC", nullptr);
    // The length 4 leaves out the terminating zero byte of kPass.
    OSSL_ENCODER_CTX_set_passphrase(ctx, kPass, 4);
  }
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &out, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string der(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return der;
}

// Gives tests a reference key, read straight from the generated PEM without passing through a
// keyfile.
PrivateKey KeyOf(const CertificateAndKey& made) {
  std::string_view rest = made.Key;
  auto block = DecodePEM(rest);
  EXPECT_TRUE(block.has_value());
  auto key = parsePrivateKey(block->Bytes);
  EXPECT_TRUE(key.has_value());
  return key ? *key : PrivateKey();
}

TEST(KeyFile, SaveLoadRoundTripForEveryKeyType) {
  struct Case {
    std::string name;
    CertificateAndKey made;
  };
  // RSA plus the four curve names that GenerateECDSAKey accepts.
  std::vector<Case> cases = {{"RSA", testing::DefaultRSACertificate()}};
  for (std::string curve : {"P224", "P256", "P384", "P521"}) {
    CreateCertificateOptions options;
    options.ECDSACurve = curve;
    options.Hosts = {"localhost"};
    cases.push_back({curve, IssueLeaf(options)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("roundtrip-" + c.name + ".keyfile");
    ASSERT_TRUE(SaveKeyFile(c.made.Certificate, c.made.Key, path).has_value());

    auto loaded = LoadKeyFile(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    ASSERT_TRUE(loaded->PrivateKey);
    EXPECT_TRUE(loaded->PrivateKey.SamePublicKey(KeyOf(c.made)));

    auto encoded = EncodeToString(*loaded);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
    // The texts match to the byte although saving trims the last line feed, because EncodePEM puts
    // it back.
    EXPECT_EQ(encoded->Certificate, c.made.Certificate);
    EXPECT_EQ(encoded->Key, c.made.Key);
    EXPECT_EQ(Mode(path), 0600u);
  }
}

TEST(KeyFile, FileLayoutTrimsAndJoinsWithOneLineFeed) {
  const auto& made = testing::RootCA();
  std::string path = Path("nested/dir/layout.keyfile");
  ASSERT_TRUE(SaveKeyFile(made.Certificate + "\n\n", "\n  \n" + made.Key, path).has_value());
  // Each PEM text loses its final line feed, and a single one joins the two; the extra blank lines
  // passed in above must be gone.
  std::string want = made.Certificate.substr(0, made.Certificate.size() - 1) + "\n" +
                     made.Key.substr(0, made.Key.size() - 1);
  EXPECT_EQ(Slurp(path), want);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. mkdir
  // applies it: a umask of 077 turns 0755 into 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Mode(TempDir() + "/nested"), 0755u & ~mask);
  EXPECT_EQ(Mode(TempDir() + "/nested/dir"), 0755u & ~mask);
}

TEST(KeyFile, OverwritingAWorldReadableFileLeavesItOwnerOnly) {
  std::string path = Path("world-readable.keyfile");
  {
    std::ofstream f(path);
    f << "a much longer old content that must not survive the overwrite ............................"
         "...........................................................................................";
  }
  // An explicit chmod gives exactly 0644, whatever umask was applied when the stream created the
  // file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const auto& made = testing::RootCA();
  ASSERT_TRUE(SaveKeyFile(made.Certificate, made.Key, path).has_value());
  EXPECT_EQ(Mode(path), 0600u);
  auto loaded = LoadKeyFile(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Certificate.size(), 1u);
  EXPECT_TRUE(Slurp(path).ends_with("-----END EC PRIVATE KEY-----"));

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Six bytes replace a whole keyfile here, so the exact comparison below would reveal any old
  // content left behind.
  ASSERT_TRUE(WriteSecretFile(path, "secret").has_value());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Slurp(path), "secret");
}

TEST(KeyFile, WriteAndReadErrors) {
  std::string blocker = Path("blocker");
  { std::ofstream f(blocker); }
  // A regular file stands where a directory is needed. SaveKeyFile ignores the failed mkdir, and
  // the error comes from opening the file.
  auto saved = SaveKeyFile("c", "k", blocker + "/sub/keyfile");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "open " + blocker + "/sub/keyfile: Not a directory");

  auto loaded = LoadKeyFile(Path("missing.keyfile"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "open " + Path("missing.keyfile") + ": No such file or directory");
}

TEST(NewKeyfile, BlockHandling) {
  auto leaf = IssueLeaf({});
  const auto& root = RootCA();

  // Two keys: the first one counts, the second is skipped.
  auto kf = NewKeyfile(leaf.Certificate + leaf.Key + root.Key);
  ASSERT_TRUE(kf.has_value());
  // The leaf's PEM text carries its own certificate and that of the root that issued it.
  EXPECT_EQ(kf->Certificate.size(), 2u);
  EXPECT_TRUE(kf->PrivateKey.SamePublicKey(KeyOf(leaf)));

  // Neither certificate nor key: an empty keyfile, no error.
  kf = NewKeyfile("no pem here");
  ASSERT_TRUE(kf.has_value());
  EXPECT_TRUE(kf->Certificate.empty());
  EXPECT_FALSE(kf->PrivateKey);

  // An encrypted PKCS #8 key is a " PRIVATE KEY" block that parses in no form.
  std::string encrypted = EncodePEM(PEMBlock{"ENCRYPTED PRIVATE KEY", {}, Encode(KeyOf(leaf), "EncryptedPrivateKeyInfo")});
  // The certificate is readable, yet the bad key fails the whole call instead of giving a keyfile
  // without a key.
  kf = NewKeyfile(leaf.Certificate + encrypted);
  ASSERT_FALSE(kf.has_value());
  EXPECT_EQ(kf.error().Text(), "tls: failed to parse private key");
}

TEST(ParsePrivateKey, Forms) {
  PrivateKey rsa = KeyOf(testing::DefaultRSACertificate());
  PrivateKey ec = KeyOf(RootCA());
  struct Case {
    const char* name;
    std::string der;
    KeyType want;
  };
  // OpenSSL's "type-specific" structure is PKCS #1 for RSA and SEC 1 for EC, so the four cases
  // cover each form the parser tries.
  for (const Case& c : {Case{"PKCS1", Encode(rsa, "type-specific"), KeyType::kRSA},
                        Case{"PKCS8 RSA", Encode(rsa, "PrivateKeyInfo"), KeyType::kRSA},
                        Case{"SEC1", Encode(ec, "type-specific"), KeyType::kECDSA},
                        Case{"PKCS8 EC", Encode(ec, "PrivateKeyInfo"), KeyType::kECDSA}}) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKey(c.der);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(key->Type(), c.want);
    EXPECT_TRUE(key->SamePublicKey(c.want == KeyType::kRSA ? rsa : ec));
  }

  // Ed25519 decodes as PKCS #8 but is neither RSA nor ECDSA, which gives an error text of its own
  // rather than the general one.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  PrivateKey ed25519 = PrivateKey::Adopt(ed);
  auto key = parsePrivateKey(Encode(ed25519, "PrivateKeyInfo"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "tls: found unknown private key type in PKCS#8 wrapping");

  // secp256k1 is no curve of ours.
  EVP_PKEY* k1 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
  ASSERT_NE(k1, nullptr);
  PrivateKey other_curve = PrivateKey::Adopt(k1);
  // The first form is turned down in the SEC 1 step. The second decodes as PKCS #8, is turned down
  // for its curve, and then fails as SEC 1 too, so both end in the same text.
  for (const char* structure : {"type-specific", "PrivateKeyInfo"}) {
    key = parsePrivateKey(Encode(other_curve, structure));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), "tls: failed to parse private key");
  }

  // The second string needs its explicit length because it ends in a zero byte, which would
  // otherwise be taken as the terminator.
  for (std::string garbage : {std::string(), std::string("\x30\x03\x02\x01\x00", 5), std::string(100, 'x')}) {
    key = parsePrivateKey(garbage);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), "tls: failed to parse private key");
  }
}

TEST(ExtractCACertificateFromKeyFile, Cases) {
  auto leaf = IssueLeaf({});
  std::string chain_file = Path("chain.keyfile");
  ASSERT_TRUE(SaveKeyFile(leaf.Certificate, leaf.Key, chain_file).has_value());
  auto ca = ExtractCACertificateFromKeyFile(chain_file);
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  // The leaf is left out and the root comes back exactly as it was generated.
  EXPECT_EQ(*ca, RootCA().Certificate);

  std::string leaf_only = Path("leaf-only.keyfile");
  std::string_view rest = leaf.Certificate;
  // The chain starts with the leaf, so decoding a single block gives the leaf without its CA.
  auto first = DecodePEM(rest);
  ASSERT_TRUE(SaveKeyFile(EncodePEM(*first), leaf.Key, leaf_only).has_value());
  ca = ExtractCACertificateFromKeyFile(leaf_only);
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(*ca, "");

  std::string key_only = Path("key-only.keyfile");
  // With an empty certificate text the file starts with the joining line feed, followed by the
  // key.
  ASSERT_TRUE(SaveKeyFile("", leaf.Key, key_only).has_value());
  ca = ExtractCACertificateFromKeyFile(key_only);
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().Text(), "No certificates found in " + key_only);

  std::string broken = Path("broken.keyfile");
  // The PEM armor is valid and only the DER inside is not, so the failure comes from parsing the
  // certificate.
  ASSERT_TRUE(SaveKeyFile(EncodePEM(PEMBlock{"CERTIFICATE", {}, "junk"}), leaf.Key, broken).has_value());
  EXPECT_FALSE(ExtractCACertificateFromKeyFile(broken).has_value());

  EXPECT_FALSE(ExtractCACertificateFromKeyFile(Path("absent.keyfile")).has_value());
}

}  // namespace
}  // namespace vivodareze::certificates
