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

// The JSON parsers' error text for a number that lacks digits (the two
// parsers must say the same); nullptr for a well-formed number.
const char* NumberSyntaxError(NumberSyntax syntax);

}  // namespace vivodareze::json
