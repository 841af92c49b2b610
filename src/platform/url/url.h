// URLs after RFC 3986.
//
// The parser splits a URL reference into its parts and keeps each part as it
// was written (escapes included), except the scheme, which it lowers.
// Parsing fails for control characters, bad percent escapes, an invalid port,
// characters a host cannot hold, and a scheme-less reference whose first path
// segment holds a colon.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::url {

struct URL {
  std::string scheme;      // lower case, without ":"
  std::string opaque;      // the rest after "scheme:" when it does not start with "/"
  std::string user_info;   // as written, without "@"
  bool has_user_info = false;
  std::string host;        // host and optional ":port" as written; IPv6 in brackets
  std::string path;        // as written
  std::string raw_query;   // without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;    // as written, without "#"

  // The host without port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port digits, or "".
  std::string Port() const;
  // The URL written back from its parts.
  std::string String() const;
};

Result<URL> Parse(std::string_view text);

}  // namespace vivodareze::url
