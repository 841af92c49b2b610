// Helpers shared by the TrenBin tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trenbin/slice.h"

namespace vivodareze::trenbin::testing {

// "02 05 31" -> the bytes 0x02 0x05 0x31.
inline std::string Hex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Other characters are skipped even inside a pair, so "0 2" also gives 0x02.
    if (d < 0) continue;
    v = v * 16 + d;
    // A byte is written only after its second digit: "1b" gives 1 * 16 + 11 = 27. A lone last
    // digit is dropped.
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(v));
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

inline Slice S(const std::string& bytes) { return Slice::FromString(bytes); }

}  // namespace vivodareze::trenbin::testing
