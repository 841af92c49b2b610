// Paths of the database-scoped API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::sorveldb {

// "_db/<database>/_api/<parts...>": the database name as one segment
// (url::PathName); the parts are fixed texts or segments escaped alike,
// joined by "/".
std::string DBAPIPath(std::string_view database, const std::vector<std::string>& parts);

}  // namespace vivodareze::sorveldb
