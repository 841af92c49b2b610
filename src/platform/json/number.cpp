/*
 * Walks the JSON number grammar one part at a time, moving pos along, and names the error for the
 * part that lacks digits.
 */
#include "platform/json/number.h"

namespace vivodareze::json {

NumberScan ScanNumber(std::string_view text, std::size_t pos) {
  auto digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (!digit()) return {pos, NumberSyntax::kMissingDigits};
  // A leading zero stands alone: for 01 the scan ends after the 0 with kOK, and the 1 is left to
  // the caller.
  if (text[pos] == '0') {
    ++pos;
  } else {
    while (digit()) ++pos;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // For 1.e5 read from 0 this returns position 2, where the digit should stand.
    if (!digit()) return {pos, NumberSyntax::kMissingFraction};
    while (digit()) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!digit()) return {pos, NumberSyntax::kMissingExponent};
    while (digit()) ++pos;
  }
  return {pos, NumberSyntax::kOK};
}

const char* NumberSyntaxError(NumberSyntax syntax) {
  switch (syntax) {
    case NumberSyntax::kOK: return nullptr;
    case NumberSyntax::kMissingDigits: return "invalid character in a value";
    case NumberSyntax::kMissingFraction: return "missing digits after the decimal point";
    case NumberSyntax::kMissingExponent: return "missing digits in the exponent";
  }
  return nullptr;
}

}  // namespace vivodareze::json
