#include "platform/jsonscan/unescape.h"

#include <cstring>

#include "platform/jsonscan/blocks.h"

namespace vivodareze::jsonscan {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (p + 4 <= end checked by the caller), or -1.
long Hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

char* PutUTF8(char* w, unsigned long cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | cp >> 6);
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | cp >> 12);
    *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | cp >> 18);
    *w++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Decodes [p, end) into w, which has room for end - p bytes (no escape
// decodes longer than it is written); returns the end of what was written,
// or null with *why set.
char* Decode(const char* p, const char* end, char* w, const char** why, std::size_t* at) {
  const char* const begin = p;
  auto fail = [&](const char* where, const char* what) -> char* {
    *why = what;
    *at = static_cast<std::size_t>(where - begin);
    return nullptr;
  };
  for (;;) {
    const char* s = NextInString(p, end);
    std::memcpy(w, p, static_cast<std::size_t>(s - p));
    w += s - p;
    if (s == end) return w;
    if (*s != '\\') return fail(s, *s == '"' ? "unescaped quote" : "control character");
    if (end - s < 2) return fail(s, "escape cut off");
    p = s + 2;
    switch (s[1]) {
      case '"': *w++ = '"'; continue;
      case '\\': *w++ = '\\'; continue;
      case '/': *w++ = '/'; continue;
      case 'b': *w++ = '\b'; continue;
      case 'f': *w++ = '\f'; continue;
      case 'n': *w++ = '\n'; continue;
      case 'r': *w++ = '\r'; continue;
      case 't': *w++ = '\t'; continue;
      case 'u': break;
      default: return fail(s, "unknown escape");
    }
    if (end - p < 4) return fail(s, "\\u escape cut off");
    long cp = Hex4(p);
    if (cp < 0) return fail(s, "bad \\u escape");
    p += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(s, "lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // "\uD83D\uDE00" (12 bytes) decodes to 4: the room holds.
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return fail(s, "lone high surrogate");
      const long low = Hex4(p + 2);
      if (low < 0xDC00 || low > 0xDFFF) return fail(s, "lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
    w = PutUTF8(w, static_cast<unsigned long>(cp));
  }
}

}  // namespace

Result<void> AppendUnescaped(std::string_view quoted, std::string& out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Failure(New("invalid JSON string: not quoted"));
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  const std::size_t old = out.size();
  const char* why = nullptr;
  std::size_t at = 0;
  // The decoded text is never longer than the escaped one: room for that
  // much, cut back to what was written.
  out.resize_and_overwrite(old + body.size(), [&](char* buf, std::size_t) {
    char* w = Decode(body.data(), body.data() + body.size(), buf + old, &why, &at);
    return w ? static_cast<std::size_t>(w - buf) : old;
  });
  if (why != nullptr) return Failure(Errorf("invalid JSON string at offset {}: {}", at + 1, why));
  return Ok();
}

}  // namespace vivodareze::jsonscan
