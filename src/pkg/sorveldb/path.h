// Paths of the database-scoped API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::sorveldb {

// One path segment for a name that came from outside (a database, collection
// or view name, possibly from the other data center's inventory): "/", "?",
// "#", "%" and the like are escaped and a name that is exactly "." or ".." has
// its dots escaped, so no name can address another resource.
std::string PathSegment(std::string_view name);

// "_db/<database>/_api/<parts...>": the database name as one segment; the
// parts are fixed texts or already escaped segments, joined by "/".
std::string DBAPIPath(std::string_view database, const std::vector<std::string>& parts);

}  // namespace vivodareze::sorveldb
