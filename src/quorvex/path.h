// Paths of the database's HTTP interface.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vivodareze::quorvex {

// The elements joined with single "/" separators; empty elements dropped.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace vivodareze::quorvex
