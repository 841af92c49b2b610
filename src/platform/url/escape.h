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

// Escapes text (a name from outside: a database, collection, key ...) to be
// one path segment: besides the unreserved bytes "@", "$", "&", "+", ":", "="
// stay; every other byte, "/" included, becomes %XX. A text that is exactly
// "." or ".." has its dots escaped, so that cleaning the path can neither drop
// the segment nor climb a level: a name never addresses another resource.
std::string PathEscape(std::string_view segment);

// Escapes a whole path whose names were escaped by PathEscape: "/" and an
// escape already written ("%" and two hexadecimal digits) stay, every other
// byte is escaped as PathEscape does.
std::string EscapePath(std::string_view path);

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
