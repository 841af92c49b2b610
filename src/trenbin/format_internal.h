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
