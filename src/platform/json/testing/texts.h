// Large JSON texts for the tests that measure what reading them takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vivodareze::json::testing {

// `count` times the piece, joined by ",".
inline std::string Repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(count * (piece.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += piece;
  }
  return out;
}

}  // namespace vivodareze::json::testing
