/*
 * Hashes a text with OpenSSL's one-shot functions into a buffer on the stack and turns the raw
 * digest into text through one shared hexadecimal encoder.
 */
#include "platform/digest/digest.h"

#include <openssl/sha.h>

namespace vivodareze::digest {
namespace {

std::string_view Bytes(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

const unsigned char* Data(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    // Where char is signed, the byte 0xAB would be negative and index before the table; unsigned,
    // it gives 10 and 11, so "ab".
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string Sha1Hex(std::string_view text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(Data(text), text.size(), md);
  return Hex(Bytes(md, sizeof(md)));
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(Data(text), text.size(), md);
  return Hex(Bytes(md, sizeof(md)));
}

}  // namespace vivodareze::digest
