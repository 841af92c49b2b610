/*
 * Writes a Java keystore: a header, the entries sorted by alias, and a closing SHA-1 digest.
 * Writer collects the big-endian bytes, while ProtectKey encrypts each private key and wraps it in
 * DER before it goes in. Key protection and closing digest both use the password in the form
 * PasswordBytes gives it, so one password opens the keys and checks the file. The digest has to
 * come last, since it covers everything written before it.
 */
#include "certificates/jks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "certificates/der.h"

namespace vivodareze::certificates::jks {
namespace {

constexpr size_t kSHA1Size = 20;

using Digest = std::array<unsigned char, kSHA1Size>;

// Hashes the parts as if they were joined. Once a step fails, `ok` skips the rest, and the context
// is freed on the same path either way.
Result<Digest> SHA1(std::initializer_list<std::string_view> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kSHA1Size;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Failure(New("SHA-1 digest failed"));
  return out;
}

std::string_view View(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Decodes one UTF-8 sequence at s[i]; -1 when it is not valid UTF-8.
int32_t DecodeUTF8(std::string_view s, size_t& i) {
  // `i` moves past the sequence only on success.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  int len;
  int32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Indexed by sequence length. A smaller value is an overlong form, such as c0 80 for NUL, which
  // is refused along with surrogates and values above 10ffff.
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += len;
  return cp;
}

// The text as UTF-16 code units; nullopt when it is not valid UTF-8.
std::optional<std::u16string> ToUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = DecodeUTF8(s, i);
    if (cp < 0) return std::nullopt;
    if (cp >= 0x10000) {
      // Splits a character beyond the BMP into a surrogate pair: 1f600 less 10000 is f600 in hex,
      // which gives d83d and de00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

class Writer {
 public:
  void U16(uint16_t v) {
    out_ += static_cast<char>(v >> 8);
    out_ += static_cast<char>(v & 0xff);
  }
  void U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>((v >> shift) & 0xff);
  }
  void U64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>((v >> shift) & 0xff);
  }
  Result<void> Bytes(std::string_view b) {
    // Java reads this length as a signed 32-bit number, hence the limit of 2147483647.
    if (b.size() > std::numeric_limits<int32_t>::max()) return Failure(New("keystore element too large"));
    U32(static_cast<uint32_t>(b.size()));
    out_.append(b);
    return Ok();
  }
  // Java's modified UTF-8 with a 16-bit length: NUL as two bytes and
  // characters beyond the BMP as two three-byte surrogates.
  Result<void> UTF(std::string_view text) {
    auto units = ToUTF16(text);
    if (!units) return Failure(New("keystore text is not valid UTF-8"));
    std::string encoded;
    for (char16_t u : *units) {
      if (u != 0 && u < 0x80) {
        encoded += static_cast<char>(u);
      } else if (u < 0x800) {
        // NUL also lands here, because the first branch excludes it, and becomes c0 80.
        encoded += static_cast<char>(0xc0 | (u >> 6));
        encoded += static_cast<char>(0x80 | (u & 0x3f));
      } else {
        encoded += static_cast<char>(0xe0 | (u >> 12));
        encoded += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
        encoded += static_cast<char>(0x80 | (u & 0x3f));
      }
    }
    if (encoded.size() > 0xffff) return Failure(New("keystore text longer than 65535 bytes"));
    // The length counts encoded bytes and not characters, so it is known only after encoding.
    U16(static_cast<uint16_t>(encoded.size()));
    out_ += encoded;
    return Ok();
  }
  void Raw(std::string_view b) { out_.append(b); }
  std::string& data() { return out_; }

 private:
  std::string out_;
};

uint64_t Millis(Time t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

Result<void> WriteCertificate(Writer& w, const Certificate& cert) {
  VZ_TRY(w.UTF(cert.Type));
  return w.Bytes(cert.Content);
}

}  // namespace

// Two big-endian bytes per UTF-16 unit, without byte order mark or terminator: "ab" gives 00 61 00
// 62. A password that is not valid UTF-8 is still accepted, with each byte taken as one unit, so
// ff gives 00 ff.
std::string PasswordBytes(std::string_view password) {
  std::u16string units;
  if (auto utf16 = ToUTF16(password)) {
    units = std::move(*utf16);
  } else {
    for (char c : password) units += static_cast<char16_t>(static_cast<uint8_t>(c));
  }
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xff);
  }
  return out;
}

// The protected bytes are the salt, the encrypted key and a check digest. A 50-byte key gives 20 +
// 50 + 20 = 90 bytes before the DER wrapping and uses three keystream blocks, the last one for 10
// bytes only.
Result<std::string> ProtectKey(std::string_view plain_key, std::string_view password) {
  std::string pw = PasswordBytes(password);
  Digest salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    OPENSSL_cleanse(pw.data(), pw.size());
    return Failure(New("random source failed"));
  }
  // Keystream: d1 = SHA1(pw || salt), d(n+1) = SHA1(pw || d(n)).
  std::string protected_key(View(salt));
  Digest block = salt;
  for (size_t offset = 0; offset < plain_key.size(); offset += kSHA1Size) {
    auto next = SHA1({pw, View(block)});
    if (!next) return Failure(next.error());
    block = *next;
    for (size_t k = 0; k < kSHA1Size && offset + k < plain_key.size(); ++k) {
      protected_key += static_cast<char>(plain_key[offset + k] ^ static_cast<char>(block[k]));
    }
  }
  // A reader repeats this digest over the decrypted key to notice a wrong password or damaged
  // data.
  auto check = SHA1({pw, plain_key});
  OPENSSL_cleanse(pw.data(), pw.size());
  OPENSSL_cleanse(block.data(), block.size());
  if (!check) return Failure(check.error());
  protected_key.append(View(*check));

  auto oid = der::ObjectIdentifier(kKeyProtectorOID);
  if (!oid) return Failure(oid.error());
  // An algorithm identifier followed by an octet string is the PKCS #8 form of an encrypted
  // private key.
  return der::Sequence({der::Sequence({*oid, der::Null()}), der::OctetString(protected_key)});
}

Result<std::string> Encode(const KeyStore& keystore, std::string_view password) {
  if (keystore.size() > std::numeric_limits<int32_t>::max()) return Failure(New("too many keystore entries"));
  // Sorting pointers gives a fixed entry order without copying the entries and their key material.
  std::vector<const KeyStore::value_type*> entries;
  for (const auto& e : keystore) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

  Writer w;
  w.U32(kMagic);
  w.U32(kVersion);
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const auto* entry : entries) {
    const std::string& alias = entry->first;
    if (const auto* key = std::get_if<PrivateKeyEntry>(&entry->second)) {
      w.U32(kPrivateKeyTag);
      VZ_TRY(w.UTF(alias));
      w.U64(Millis(key->CreationTime));
      // Each call draws a new salt, so encoding the same store twice gives different bytes once it
      // holds a private key.
      auto protected_key = ProtectKey(key->PrivateKey, password);
      if (!protected_key) return Failure(protected_key.error());
      VZ_TRY(w.Bytes(*protected_key));
      w.U32(static_cast<uint32_t>(key->CertificateChain.size()));
      for (const auto& cert : key->CertificateChain) VZ_TRY(WriteCertificate(w, cert));
    } else {
      const auto& trusted = std::get<TrustedCertificateEntry>(entry->second);
      w.U32(kTrustedCertificateTag);
      VZ_TRY(w.UTF(alias));
      w.U64(Millis(trusted.CreationTime));
      VZ_TRY(WriteCertificate(w, trusted.Certificate));
    }
  }
  std::string pw = PasswordBytes(password);
  // Taken before Raw appends the result, so the digest covers the bytes from the magic number to
  // the last entry but not itself.
  auto digest = SHA1({pw, kDigestWhitener, w.data()});
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!digest) return Failure(digest.error());
  w.Raw(View(*digest));
  return std::move(w.data());
}

}  // namespace vivodareze::certificates::jks
