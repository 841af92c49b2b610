/*
 * Turns a configured endpoint into a bare server URL: refuse empty text, optionally rewrite the
 * scheme, parse, require a host name, then drop path, query and fragment. User info survives.
 */
#include "platform/url/endpoint.h"

namespace vivodareze::url {

const Error ErrEmptyValue = Sentinel("empty value");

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

void NormalizeEndpoint(URL& u) {
  u.path.clear();
  u.raw_query.clear();
  u.fragment.clear();
  u.force_query = false;
}

Result<URL> ParseEndpoint(std::string_view endpoint, bool fixup_endpoint) {
  if (endpoint.empty()) return Failure(ErrEmptyValue);
  const std::string text = fixup_endpoint ? FixupEndpointURLScheme(endpoint) : std::string(endpoint);
  auto u = Parse(text);
  if (!u) return Failure(WithMessage(u.error(), "the endpoint \"" + text + "\" is invalid"));
  if (u->Hostname().empty()) return Failure(Errorf("the endpoint \"{}\" is missing a hostname", text));
  NormalizeEndpoint(*u);
  return *u;
}

}  // namespace vivodareze::url
