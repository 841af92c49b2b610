#include "certificates/keystore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "certificates/files.h"
#include "certificates/jks.h"
#include "certificates/keys.h"
#include "certificates/testing/test_material.h"

namespace vivodareze::certificates {
namespace {

using testing::IssueLeaf;
using testing::TempDir;

std::string SHA1Of(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char out[20];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

// An independent reader of the JKS layout, strict about every length.
class JKSReader {
 public:
  struct Entry {
    uint32_t tag = 0;
    uint64_t millis = 0;
    std::string protected_key;
    std::vector<std::pair<std::string, std::string>> certs;  // type, DER
  };

  JKSReader(std::string data, std::string_view password) : data_(std::move(data)), password_(password) {}

  // The entries by alias; an empty optional (with a failure recorded) when the
  // layout or the digest is wrong.
  std::optional<std::map<std::string, Entry>> Read() {
    if (data_.size() < 32) return Fail("too short");
    std::string body = data_.substr(0, data_.size() - 20);
    std::string want = SHA1Of({jks::PasswordBytes(password_), "Mighty Aphrodite", body});
    if (data_.substr(data_.size() - 20) != want) return Fail("integrity digest mismatch");
    end_ = body.size();
    if (U32() != 0xFEEDFEED || U32() != 2) return Fail("bad magic or version");
    uint32_t count = U32();
    std::map<std::string, Entry> entries;
    for (uint32_t i = 0; i < count && ok_; ++i) {
      Entry e;
      e.tag = U32();
      std::string alias = UTF();
      e.millis = U64();
      if (e.tag == 1) {
        e.protected_key = Bytes();
        uint32_t chain = U32();
        for (uint32_t k = 0; k < chain && ok_; ++k) {
          std::string type = UTF();
          e.certs.emplace_back(type, Bytes());
        }
      } else if (e.tag == 2) {
        std::string type = UTF();
        e.certs.emplace_back(type, Bytes());
      } else {
        return Fail("unknown tag");
      }
      entries[alias] = std::move(e);
    }
    if (!ok_ || pos_ != end_) return Fail("bad entry layout");
    return entries;
  }

  // Undoes the key protector; empty when its check digest does not match.
  std::string RecoverKey(const std::string& encrypted_info) {
    const auto* p = reinterpret_cast<const unsigned char*>(encrypted_info.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(encrypted_info.size()));
    EXPECT_NE(sig, nullptr);
    if (sig == nullptr) return "";
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(sig, &alg, &digest);
    const ASN1_OBJECT* oid = nullptr;
    int param_type = 0;
    X509_ALGOR_get0(&oid, &param_type, nullptr, alg);
    char oid_text[64];
    OBJ_obj2txt(oid_text, sizeof(oid_text), oid, 1);
    EXPECT_STREQ(oid_text, "1.3.6.1.4.1.42.2.17.1.1");
    EXPECT_EQ(param_type, V_ASN1_NULL);
    std::string prot(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                     static_cast<size_t>(ASN1_STRING_length(digest)));
    X509_SIG_free(sig);
    if (prot.size() < 40) return "";
    std::string pw = jks::PasswordBytes(password_);
    std::string stream_block = prot.substr(0, 20);
    std::string cipher = prot.substr(20, prot.size() - 40);
    std::string plain;
    for (size_t i = 0; i < cipher.size(); ++i) {
      if (i % 20 == 0) stream_block = SHA1Of({pw, stream_block});
      plain += static_cast<char>(cipher[i] ^ stream_block[i % 20]);
    }
    if (SHA1Of({pw, plain}) != prot.substr(prot.size() - 20)) return "";
    return plain;
  }

  std::string failure;

 private:
  std::nullopt_t Fail(std::string why) {
    failure = std::move(why);
    return std::nullopt;
  }
  bool Need(size_t n) {
    if (end_ - pos_ < n) ok_ = false;
    return ok_;
  }
  uint64_t Int(int n) {
    if (!Need(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
  uint64_t U64() { return Int(8); }
  std::string Take(size_t n) {
    if (!Need(n)) return "";
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string UTF() { return Take(static_cast<size_t>(Int(2))); }
  std::string Bytes() { return Take(U32()); }

  std::string data_;
  std::string password_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ok_ = true;
};

std::string FirstBlockBytes(std::string_view pem) {
  auto block = DecodePEM(pem);
  return block ? block->Bytes : "";
}

struct Material {
  CertificateAndKey ca;
  CertificateAndKey leaf;
};

const Material& MyRootCAMaterial() {
  static const Material m = [] {
    const testing::NewCA ca = testing::MakeCA("My Root CA");
    CreateCertificateOptions options;
    options.Hosts = {"localhost"};
    options.ECDSACurve = "P384";
    auto leaf = CreateCertificate(options, &ca.handle);
    EXPECT_TRUE(leaf.has_value());
    return Material{ca.pem, *leaf};
  }();
  return m;
}

TEST(CreateKeystore, EntriesDigestAndProtectedKey) {
  const auto& m = MyRootCAMaterial();
  auto before = std::chrono::system_clock::now();
  auto bytes = CreateKeystore(m.leaf.Certificate, m.leaf.Key, m.ca.Certificate, "server", "s3cret");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();

  JKSReader reader(*bytes, "s3cret");
  auto entries = reader.Read();
  ASSERT_TRUE(entries.has_value()) << reader.failure;
  ASSERT_EQ(entries->size(), 2u);

  const auto& trusted = entries->at("myrootca");
  EXPECT_EQ(trusted.tag, 2u);
  ASSERT_EQ(trusted.certs.size(), 1u);
  EXPECT_EQ(trusted.certs[0].first, "X509");
  EXPECT_EQ(trusted.certs[0].second, FirstBlockBytes(m.ca.Certificate));

  const auto& key = entries->at("server");
  EXPECT_EQ(key.tag, 1u);
  auto created = std::chrono::system_clock::time_point(std::chrono::milliseconds(key.millis));
  EXPECT_LT(std::chrono::abs(created - before), std::chrono::minutes(5));
  ASSERT_EQ(key.certs.size(), 2u);  // leaf, then the CA, as in the PEM
  EXPECT_EQ(key.certs[0].second, FirstBlockBytes(m.leaf.Certificate));
  EXPECT_EQ(key.certs[1].second, FirstBlockBytes(m.ca.Certificate));

  std::string pkcs8 = reader.RecoverKey(key.protected_key);
  ASSERT_FALSE(pkcs8.empty());
  auto recovered = parsePrivateKey(pkcs8);
  ASSERT_TRUE(recovered.has_value());
  auto original = decodePrivateKey(m.leaf.Key);
  ASSERT_TRUE(original.has_value());
  EXPECT_TRUE(recovered->SamePublicKey(*original));

  // Another password fails the integrity digest.
  JKSReader wrong(*bytes, "other");
  EXPECT_FALSE(wrong.Read().has_value());
}

TEST(CreateKeystore, EmptyCAGivesOnlyTheKeyEntry) {
  const auto& rsa = testing::DefaultRSACertificate();
  auto bytes = CreateKeystore(rsa.Certificate, rsa.Key, "", "rsa", "pw");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  JKSReader reader(*bytes, "pw");
  auto entries = reader.Read();
  ASSERT_TRUE(entries.has_value()) << reader.failure;
  ASSERT_EQ(entries->size(), 1u);
  std::string pkcs8 = reader.RecoverKey(entries->at("rsa").protected_key);
  // The RSA algorithm identifier holds rsaEncryption alone, with no NULL.
  std::string rsa_algorithm("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 13);
  EXPECT_EQ(pkcs8.substr(4, 3), std::string("\x02\x01\x00", 3));
  EXPECT_EQ(pkcs8.substr(7, rsa_algorithm.size()), rsa_algorithm);
}

TEST(CreateKeystore, Errors) {
  const auto& m = MyRootCAMaterial();
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string want;
  };
  std::string no_cn_ca = [] {
    CreateCertificateOptions o;
    o.Subject = DistinguishedName{};
    o.Subject->Organization = {"No Name Inc"};
    o.IsCA = true;
    o.ECDSACurve = "P256";
    return CreateCertificate(o)->Certificate;
  }();
  std::string key_block = m.leaf.Key;
  for (const Case& c : {
           Case{"certificate as key", m.leaf.Certificate, m.leaf.Certificate, "",
                "Failed to decode private key: Unexpected block of type 'CERTIFICATE' in private key"},
           Case{"two keys", m.leaf.Certificate, key_block + key_block, "",
                "Failed to decode private key: Found multiple private keys"},
           Case{"no key", m.leaf.Certificate, "nothing", "",
                "Failed to decode private key: Failed to decode private key: failed to decode PEM blocks"},
           Case{"key in chain", m.leaf.Certificate + key_block, key_block, "",
                "Failed to decode certificate: Unexpected block of type 'EC PRIVATE KEY' in CA certificates"},
           Case{"garbage CA", m.leaf.Certificate, key_block, "garbage",
                "Failed to decode CA certificates: Failed to decode certificates: failed to decode PEM blocks"},
           Case{"CA without common name", m.leaf.Certificate, key_block, no_cn_ca,
                "Failed to decode CA certificates: Missing common name in CA certificate 'O=No Name Inc'"},
       }) {
    SCOPED_TRACE(c.name);
    auto bytes = CreateKeystore(c.cert, c.key, c.ca, "alias", "pw");
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Text(), c.want);
  }
}

TEST(JKS, PasswordAndAliasEncoding) {
  EXPECT_EQ(jks::PasswordBytes("ab"), std::string("\0a\0b", 4));
  EXPECT_EQ(jks::PasswordBytes("\xc3\xa4"), std::string("\0\xe4", 2));                   // U+00E4
  EXPECT_EQ(jks::PasswordBytes("\xf0\x9f\x98\x80"), std::string("\xd8\x3d\xde\x00", 4));  // surrogates
  EXPECT_EQ(jks::PasswordBytes("\xff"), std::string("\0\xff", 2));  // not UTF-8: one unit per byte

  jks::KeyStore ks;
  ks["\xc3\xa4-alias"] = jks::TrustedCertificateEntry{Time(std::chrono::milliseconds(1234)), {"X509", "der"}};
  auto bytes = jks::Encode(ks, "pw");
  ASSERT_TRUE(bytes.has_value());
  // tag, then the alias in modified UTF-8 with its 16-bit length, then the time.
  EXPECT_EQ(bytes->substr(12, 4), std::string("\0\0\0\2", 4));
  EXPECT_EQ(bytes->substr(16, 10), std::string("\0\x08\xc3\xa4-alias", 10));
  EXPECT_EQ(bytes->substr(26, 8), std::string("\0\0\0\0\0\0\x04\xd2", 8));

  ks.clear();
  ks[std::string(70000, 'a')] = jks::TrustedCertificateEntry{};
  EXPECT_FALSE(jks::Encode(ks, "pw").has_value());
}

int RunCommand(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveKeytool() { return RunCommand("command -v keytool") == 0; }

TEST(CreateKeystore, KeytoolListsTheKeystore) {
  if (!HaveKeytool()) GTEST_SKIP() << "keytool is not installed";
  const auto& m = MyRootCAMaterial();
  auto bytes = CreateKeystore(m.leaf.Certificate, m.leaf.Key, m.ca.Certificate, "server", "changeit");
  ASSERT_TRUE(bytes.has_value());
  std::string path = TempDir() + "/list.jks";
  ASSERT_TRUE(WriteSecretFile(path, *bytes).has_value());
  EXPECT_EQ(RunCommand("keytool -list -storetype JKS -keystore " + path + " -storepass changeit"), 0);
}

TEST(CreateKeystore, KeytoolRecoversRSAAndECDSAKeys) {
  if (!HaveKeytool()) GTEST_SKIP() << "keytool is not installed";
  // One keystore with both kinds of key keeps this to a single JVM start.
  jks::KeyStore ks;
  Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  const auto& m = MyRootCAMaterial();
  const auto& rsa = testing::DefaultRSACertificate();
  for (const auto* made : {&m.leaf, &rsa}) {
    auto key = decodePrivateKey(made->Key);
    ASSERT_TRUE(key.has_value());
    auto pkcs8 = convertPrivateKeyToPKCS8(*key);
    ASSERT_TRUE(pkcs8.has_value());
    auto chain = decodeCertificates(made->Certificate);
    ASSERT_TRUE(chain.has_value());
    ks[made == &rsa ? "rsa" : "ecdsa"] = jks::PrivateKeyEntry{now, *pkcs8, *chain};
  }
  auto bytes = jks::Encode(ks, "changeit");
  ASSERT_TRUE(bytes.has_value());
  std::string jks_path = TempDir() + "/keys.jks";
  ASSERT_TRUE(WriteSecretFile(jks_path, *bytes).has_value());
  // Converting makes keytool recover every private key with the password.
  EXPECT_EQ(RunCommand("keytool -importkeystore -noprompt -srckeystore " + jks_path +
                       " -srcstoretype JKS -srcstorepass changeit -destkeystore " + TempDir() +
                       "/keys.p12 -deststoretype PKCS12 -deststorepass changeit"),
            0);
}

}  // namespace
}  // namespace vivodareze::certificates
