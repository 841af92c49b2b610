// Byte-level helpers shared by the readers and the builder of the format.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/runtime/error.h"

namespace vivodareze::trenbin::internal {

inline std::uint64_t ReadLE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void WriteLE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// memcpy for the short keys and strings that dominate documents, without a
// call for up to 16 bytes (two overlapping loads and stores); the ranges
// must not overlap.
inline void CopyBytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<std::uint8_t*>(to);
  const auto* s = static_cast<const std::uint8_t*>(from);
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

// Reads a forward varint from p (at most `avail` bytes). Groups past the
// tenth contribute nothing. Returns the number of bytes used, 0 when the
// bytes end before the varint does.
inline int ReadVarint(const std::uint8_t* p, std::size_t avail, std::uint64_t* value) {
  std::uint64_t v = 0;
  int shift = 0;
  for (std::size_t i = 0; i < avail; ++i) {
    const std::uint8_t b = p[i];
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      *value = v;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

// Number of bytes of a varint holding v (at least 1).
inline int VarintLength(std::uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The lenient reading of a UTF-8 lead byte that the dumper and the field
// name matching share: the length of the sequence it starts (2 to 4), with
// the code point bits it carries in *bits, or 0 for ASCII and for bytes that
// start no sequence. Continuation bytes are not checked.
inline int UTF8LeadByte(std::uint8_t c, std::uint32_t* bits) {
  if (c >= 0xc0 && c <= 0xdf) {
    *bits = c & 0x1f;
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    *bits = c & 0x0f;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf7) {
    *bits = c & 0x07;
    return 4;
  }
  return 0;
}

// Bytes of the little-endian length field that follows the head of a
// string, binary, BCD or custom value; 0 for heads without one.
inline int LengthFieldBytes(std::uint8_t h) {
  if (h == 0xbf) return 8;
  if (h >= 0xc0 && h <= 0xc7) return h - 0xbf;
  if (h >= 0xc8 && h <= 0xce) return h - 0xc7;
  if (h >= 0xd0 && h <= 0xd6) return h - 0xcf;
  if (h >= 0xf4 && h <= 0xf6) return 1;
  if (h >= 0xf7 && h <= 0xf9) return 2;
  if (h >= 0xfa && h <= 0xfc) return 4;
  if (h >= 0xfd) return 8;
  return 0;
}

// The total byte size the header of the value at p announces, reading at
// most `avail` bytes. Fails with InternalError for heads without a size
// rule, and with CorruptValueError when the header is cut off or the size
// is smaller than the header itself. Does not check that the value fits in
// `avail`.
Result<std::uint64_t> DeclaredSize(const std::uint8_t* p, std::size_t avail);

// Whether the `avail` bytes at p hold the whole header that DeclaredSize
// reads (the head and its length field).
bool HeaderComplete(const std::uint8_t* p, std::size_t avail);

}  // namespace vivodareze::trenbin::internal
