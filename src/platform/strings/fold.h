// ASCII case folding, as HTTP header names, URL schemes and hosts,
// authentication schemes and the members of JSON records are compared:
// "A".."Z" match "a".."z", every other byte matches only itself (no locale,
// no Unicode).
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::strings {

// The same length, and the same bytes after folding.
bool EqualFold(std::string_view a, std::string_view b);

// s begins with prefix, compared as EqualFold does.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// s with "A".."Z" made "a".."z", every other byte as it stands.
std::string ToLower(std::string_view s);

}  // namespace vivodareze::strings
