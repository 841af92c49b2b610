/*
 * Builds DER elements from the inside out: content is encoded first, then TLV puts the tag and
 * length in front of it. The other encoders end in TLV, so the length rules sit in one place. No
 * state is kept between calls, and only dotted identifiers can be refused.
 */
#include "certificates/der.h"

#include <charconv>
#include <vector>

namespace vivodareze::certificates::der {
namespace {

// Seven bits per byte, highest group first, with the top bit set on all but the last: 840 gives 86
// 48 in hex. Zero still gives one byte.
void AppendBase128(std::string& out, uint64_t v) {
  char groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out += static_cast<char>(groups[--n] | 0x80);
  out += groups[0];
}

}  // namespace

std::string TLV(uint8_t tag, std::string_view content) {
  std::string out;
  out += static_cast<char>(tag);
  size_t len = content.size();
  // Lengths below 128 take one byte. Longer ones take a count and the big-endian length: 300 gives
  // 82 01 2c.
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    char bytes[8];
    int n = 0;
    for (size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<char>(v & 0xff);
    out += static_cast<char>(0x80 | n);
    while (n > 0) out += bytes[--n];
  }
  out.append(content);
  return out;
}

std::string Sequence(std::initializer_list<std::string_view> elements) {
  std::string content;
  for (auto e : elements) content.append(e);
  return TLV(kSequence, content);
}

std::string Integer(int64_t value) {
  // Big-endian two's complement in the fewest bytes.
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
  size_t start = 0;
  while (start + 1 < bytes.size()) {
    auto b0 = static_cast<uint8_t>(bytes[start]);
    auto b1 = static_cast<uint8_t>(bytes[start + 1]);
    // A leading byte is redundant when the next one shows the same sign: 127 becomes 7f, but 128
    // stays 00 80.
    if ((b0 == 0x00 && (b1 & 0x80) == 0) || (b0 == 0xff && (b1 & 0x80) != 0)) {
      ++start;
    } else {
      break;
    }
  }
  return TLV(kInteger, std::string_view(bytes).substr(start));
}

std::string OctetString(std::string_view bytes) { return TLV(kOctetString, bytes); }

std::string Null() { return TLV(kNull, {}); }

Result<std::string> ObjectIdentifier(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  std::string_view rest = dotted;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      return Failure(Errorf("invalid object identifier '{}'", dotted));
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    return Failure(Errorf("invalid object identifier '{}'", dotted));
  }
  std::string content;
  // The first two arcs share one number, so 1.2 becomes 42.
  AppendBase128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
  return TLV(kObjectIdentifier, content);
}

}  // namespace vivodareze::certificates::der
