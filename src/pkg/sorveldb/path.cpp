/*
 * Joins the non-empty parts onto the database's API prefix; {"a", "", "b"} adds "/a/b", with no
 * doubled slash.
 */
#include "pkg/sorveldb/path.h"

#include "platform/url/escape.h"

namespace vivodareze::sorveldb {

std::string DBAPIPath(std::string_view database, const std::vector<std::string>& parts) {
  std::string path = "_db/" + url::PathName(database) + "/_api";
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    path += '/';
    path += p;
  }
  return path;
}

}  // namespace vivodareze::sorveldb
