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

// Two rules make a name one path segment, one per client generation; both
// write a name that is exactly "." or ".." with its dots escaped, so that
// cleaning the path can neither drop the segment nor climb a level: a name
// never addresses another resource.
//
// PathEscape: the segment is final as written (the path is sent as it
// stands): besides the unreserved bytes "@", "$", "&", "+", ":", "=" stay;
// every other byte, "/", ";", "," and "?" included, becomes %XX.
std::string PathEscape(std::string_view segment);

// PathName: the segment is joined into a path that EscapePath writes to the
// wire later, so only what would change the path's shape is escaped here:
// "/" as %2F and "%" as %25 (the wire encoding keeps escapes already
// written, and a name holding "%41" must not reach the server as "A").
std::string PathName(std::string_view name);

// Escapes a whole path in the standard form of a URL path (RFC 3986): the
// unreserved bytes, "/" and "$", "&", "+", ",", ":", ";", "=", "@" stay, and
// so does an escape already written ("%" and two hexadecimal digits: a
// name's %2F stays %2F); every other byte becomes %XX.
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
