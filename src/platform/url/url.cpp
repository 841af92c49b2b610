/*
 * Splits a URL text into parts and joins them again. Parse works on a shrinking view: it cuts off
 * the fragment, then the scheme, then the query, and what is left is an opaque rest, an authority
 * with a path, or a path alone. The order matters, because each cut decides which delimiters still
 * count in the remainder. Parts are stored with their percent escapes undecoded. Hostname and Port
 * split the stored host on demand, and String writes the parts back in URL order.
 */
#include "platform/url/url.h"

#include <fmt/format.h>

#include "platform/strings/fold.h"

namespace vivodareze::url {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error ParseError(std::string_view text, std::string_view what) {
  return Errorf("parse \"{}\": {}", text, what);
}

// Checks that every '%' starts an escape of two hex digits.
bool ValidEscapes(std::string_view s, std::string& bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // On failure bad receives the offending piece for the message, at most three bytes and fewer
    // at the end of the text.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return false;
    }
    i += 2;
  }
  return true;
}

bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names pass through
  if (IsAlpha(c) || IsDigit(c)) return true;
  // "%" is let through here because ValidEscapes checks it afterwards. ":" is left out, so a colon
  // that remains once the port is cut off is an error.
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// The colon between user name and password is allowed; the two are not split.
bool UserInfoChar(char c) { return HostChar(c) || c == ':'; }

// An empty port passes, so "h:" is a valid host.
bool ValidPortText(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Validates the host and returns it unchanged, with its brackets and port. The parameter text is
// the whole URL and serves only the error messages.
Result<std::string> ParseHost(std::string_view text, std::string_view host) {
  std::string bad;
  // A bracketed literal has colons of its own, so the port is looked for only after the "]":
  // "[::1]:80" splits into "::1" and ":80".
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Failure(ParseError(text, "missing ']' in host"));
    const std::string_view literal = host.substr(1, close - 1);
    for (char c : literal) {
      if (!IsHex(c) && c != ':' && c != '.' && c != '%' && c != '-' && c != '_' && c != '~' && !IsAlpha(c)) {
        return Failure(ParseError(text, fmt::format("invalid character \"{}\" in host name", c)));
      }
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPortText(after.substr(1)))) {
      return Failure(ParseError(text, fmt::format("invalid port \"{}\" after host", after)));
    }
    return std::string(host);
  }
  // The last colon starts the port. An IPv6 address without brackets fails below: "::1" leaves the
  // name ":", and a colon is no host character.
  const size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidPortText(port.substr(1))) {
      return Failure(ParseError(text, fmt::format("invalid port \"{}\" after host", port)));
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!HostChar(c)) return Failure(ParseError(text, fmt::format("invalid character \"{}\" in host name", c)));
  }
  if (!ValidEscapes(name, bad)) return Failure(ParseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
  return std::string(host);
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  for (char c : text) {
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control
    // characters, where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Failure(ParseError(text, "invalid control character in URL"));
    }
  }
  URL u;
  std::string bad;
  std::string_view rest = text;

  // Fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first so that a "?", ":" or "/" inside it is not taken for a delimiter.
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment, bad)) {
      return Failure(ParseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
    }
  }
  // Only a wholly empty text is refused; "#top" alone is a URL with just a fragment.
  if (rest.empty() && text.empty()) return Failure(ParseError(text, "empty url"));

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // Nothing stands before the colon, as in "://h".
      if (i == 0) return Failure(ParseError(text, "missing protocol scheme"));
      u.scheme = strings::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Another byte, such as "/", before a colon means there is no scheme; rest stays whole.
    break;
  }

  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest = rest.substr(0, rest.size() - 1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x", "host:8529").
      u.opaque = std::string(rest);
      return u;
    }
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // Such a text could be misread as having a scheme. A slash before the colon settles it:
    // "./a:b" is a path, "a_b:c" an error.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Failure(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The slash stays with the path.
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // Splitting at the last "@" leaves an earlier one in the user info, where the character check
    // refuses it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!UserInfoChar(c)) return Failure(ParseError(text, "invalid userinfo"));
      }
      if (!ValidEscapes(user, bad)) return Failure(ParseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
      u.user_info = std::string(user);
      u.has_user_info = true;
      host = authority.substr(at + 1);
    }
    auto parsed_host = ParseHost(text, host);
    if (!parsed_host) return Failure(parsed_host.error());
    u.host = std::move(*parsed_host);
  }

  // Checked but not decoded: a "%2F" in the path stays distinct from a real slash.
  if (!ValidEscapes(rest, bad)) return Failure(ParseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
  u.path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    // Drops the brackets: for "[::1]:80" close is 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    // Without a port, or with a bare ":" after the bracket, the result is empty.
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : std::string();
  }
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(colon + 1));
  return "";
}

// An opaque rest takes the place of authority and path, so those are ignored when it is set.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user_info) {
      if (!host.empty() || !path.empty() || has_user_info) out += "//";
      if (has_user_info) {
        out += user_info;
        out += '@';
      }
      out += host;
    }
    // Parse gives a path after a host its leading slash, but the field can be set later: host "h"
    // and path "a" must not run together as "ha".
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

}  // namespace vivodareze::url
