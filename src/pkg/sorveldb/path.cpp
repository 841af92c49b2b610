#include "pkg/sorveldb/path.h"

#include "platform/url/escape.h"

namespace vivodareze::sorveldb {

std::string PathSegment(std::string_view name) {
  // The platform's escaping leaves dots alone; a name of only dots would be
  // removed or climb a level when the path is cleaned.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return url::PathEscape(name);
}

std::string DBAPIPath(std::string_view database, const std::vector<std::string>& parts) {
  std::string path = "_db/" + PathSegment(database) + "/_api";
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    path += '/';
    path += p;
  }
  return path;
}

}  // namespace vivodareze::sorveldb
