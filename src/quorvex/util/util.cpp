/*
 * Copies the endpoint text in one pass, swapping transport schemes for web ones wherever they
 * start.
 */
#include "quorvex/util/util.h"

namespace vivodareze::quorvex::util {

std::string FixupEndpointURLScheme(std::string_view endpoint) {
  std::string out;
  out.reserve(endpoint.size() + 2);
  size_t i = 0;
  while (i < endpoint.size()) {
    std::string_view rest = endpoint.substr(i);
    if (rest.starts_with("tcp://")) {
      out += "http://";
      i += 6;
    } else if (rest.starts_with("ssl://")) {
      out += "https://";
      i += 6;
    } else {
      out += endpoint[i++];
    }
  }
  return out;
}

}  // namespace vivodareze::quorvex::util
