/*
 * Builds a path by trimming slashes from both ends of each element; inner slashes stay, so
 * "_api/collection" passes whole.
 */
#include "quorvex/path.h"

namespace vivodareze::quorvex {

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string out;
  for (std::string_view e : elements) {
    while (e.starts_with('/')) e.remove_prefix(1);
    while (e.ends_with('/')) e.remove_suffix(1);
    // An element made of slashes alone is empty by now too.
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

}  // namespace vivodareze::quorvex
