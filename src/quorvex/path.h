// Paths of the database's HTTP interface.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vivodareze::quorvex {

// A caller-given name (database, collection, user, key ...) as one path
// segment: escaped, and "." or ".." with their dots escaped, so that a name
// can never climb a level of the path.
std::string EscapeName(std::string_view name);

// The elements joined with single "/" separators; empty elements dropped.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace vivodareze::quorvex
