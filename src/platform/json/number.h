// The number grammar of JSON (RFC 8259), shared by the JSON parsers.
#pragma once

#include <cstddef>
#include <string_view>

namespace vivodareze::json {

// Which part of a number lacks its digits.
enum class NumberSyntax { kOK, kMissingDigits, kMissingFraction, kMissingExponent };

struct NumberScan {
  // Where the number ends or, on failure, where the missing digits should
  // stand.
  std::size_t end = 0;
  NumberSyntax syntax = NumberSyntax::kOK;
};

// Reads -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? from text[pos]. What
// follows the number is not looked at.
NumberScan ScanNumber(std::string_view text, std::size_t pos);

// The same for the parsers' hot loops: the common number without an exponent
// is read inline in one pass; one with an exponent, and every malformed one,
// goes to ScanNumber, which also finds where the missing digits should stand.
inline NumberScan ReadNumber(std::string_view text, std::size_t pos) {
  const char* data = text.data();
  const std::size_t n = text.size();
  auto digit = [&](std::size_t at) { return at < n && data[at] >= '0' && data[at] <= '9'; };
  std::size_t i = pos;
  if (i < n && data[i] == '-') ++i;
  bool plain = true;
  if (i < n && data[i] >= '1' && data[i] <= '9') {
    ++i;
    while (digit(i)) ++i;
  } else if (i < n && data[i] == '0') {
    ++i;
  } else {
    plain = false;
  }
  if (plain && i < n && data[i] == '.') {
    ++i;
    plain = digit(i);
    while (digit(i)) ++i;
  }
  if (plain && (i == n || (data[i] != 'e' && data[i] != 'E'))) return {i, NumberSyntax::kOK};
  return ScanNumber(text, pos);
}

// The JSON parsers' error text for a number that lacks digits (the two
// parsers must say the same); nullptr for a well-formed number.
const char* NumberSyntaxError(NumberSyntax syntax);

}  // namespace vivodareze::json
