/*
 * Escapes and decodes URL parts byte by byte, so a multi-byte UTF-8 character becomes several
 * escapes. The escaping functions differ mainly in which bytes they let through: Unreserved is the
 * base set, SegmentSafe adds to it and PathSafe adds to that. A name goes either through
 * PathEscape, which is final, or through PathName and later EscapePath, which leaves the escapes
 * already written as they are. EncodeQuery builds on QueryEscape.
 */
#include "platform/url/escape.h"

#include <algorithm>

namespace vivodareze::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// What a segment escaped by PathEscape carries unescaped.
bool SegmentSafe(unsigned char c) {
  switch (c) {
    case '@': case '$': case '&': case '+': case ':': case '=':
      return true;
    default:
      return Unreserved(c);
  }
}

// What a URL path carries unescaped besides "/" (RFC 3986 pchar).
bool PathSafe(unsigned char c) { return c == ',' || c == ';' || SegmentSafe(c); }

// "." and ".." as segments the path's cleaning leaves alone.
const char* DotName(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return nullptr;
}

void AppendEscaped(std::string& out, unsigned char c) {
  // The byte 0xC3 gives "%C3". The parameter is unsigned so that bytes from 0x80 up cannot become
  // negative indexes into kHex.
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Accepts both letter cases; -1 marks a character that is no hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  // Only a name that is dots as a whole is special: "a.b" and "..." go through the loop and keep
  // their dots.
  if (const char* dots = DotName(segment)) return dots;
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (SegmentSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathName(std::string_view name) {
  if (const char* dots = DotName(name)) return dots;
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/' || c == '%') {
      AppendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // The bound makes sure both digits exist. In "/a%zz/b%" neither "%" starts an escape, so each
    // becomes "%25".
    if (c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      out.append(path.substr(i, 3));
      // Together with the loop's own step this passes all three bytes of the escape.
      i += 2;
    } else if (c == '/' || PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // An escape cut short by the end of the segment gets -1 for both digits and takes the same
    // error path as a wrong digit.
    int hi = i + 2 < segment.size() ? HexValue(segment[i + 1]) : -1;
    int lo = i + 2 < segment.size() ? HexValue(segment[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Failure(Errorf("invalid URL escape \"{}\"", segment.substr(i, std::min<size_t>(3, segment.size() - i))));
    }
    // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::vector<std::string>>>& values) {
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  sorted.reserve(values.size());
  for (const auto& kv : values) sorted.push_back(&kv);
  // Sorts pointers, so no strings are copied and the caller's list keeps its order. The sort is
  // stable: entries with equal keys stay in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* kv : sorted) {
    std::string key = QueryEscape(kv->first);
    for (const auto& v : kv->second) {
      // Testing the output instead of an index keeps a stray "&" away when the first keys have no
      // values.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace vivodareze::url
