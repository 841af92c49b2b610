/*
 * Compares and lowers text byte by byte through FoldASCII, so both sides are folded and neither
 * argument is changed.
 */
#include "platform/strings/fold.h"

#include <algorithm>

namespace vivodareze::strings {
namespace {

constexpr char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes b's length from a and would read past a
  // shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldASCII(x) == FoldASCII(y); });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldASCII(c);
  return out;
}

}  // namespace vivodareze::strings
