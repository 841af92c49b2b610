// Percent-escaping of URL parts.
//
// The unreserved bytes of RFC 3986 (letters, digits, "-", "_", ".", "~")
// always stay; what else stays depends on the part being escaped. Escapes
// are written with upper-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::url {

// Escapes text to be one path segment: besides the unreserved bytes "@",
// "$", "&", "+", ":", "=" stay; every other byte, "/" included, becomes %XX.
std::string PathEscape(std::string_view segment);

// Decodes one path segment: %XX becomes its byte ("%2F" a "/"), "+" stays.
// A "%" not followed by two hexadecimal digits is an error.
Result<std::string> PathUnescape(std::string_view segment);

// Escapes text for a query key or value (form encoding): the unreserved bytes
// stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// The form encoding of query values: pairs "key=value" sorted by key (bytes),
// a key with several values giving one pair per value in their order, joined
// by "&".
std::string EncodeQuery(const std::vector<std::pair<std::string, std::vector<std::string>>>& values);

}  // namespace vivodareze::url
