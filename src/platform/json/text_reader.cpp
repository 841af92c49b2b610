/*
 * Moves a single position, pos_, forward through the text, choosing what to do from the character
 * it stands at. Strings are passed by StringAt wherever they occur, except in PlainStrings, so
 * brackets and commas inside them are not taken for structure. NextItem and NextMember rely on the
 * caller having consumed the previous value, by Skip, RawString or a full walk of it, before they
 * are called again. Decoding is separate and works on the raw text between quotes; FindMember
 * joins the two halves.
 */
#include "platform/json/text_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/json/utf8.h"
#include "platform/strings/stops.h"

namespace vivodareze::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The four hexadecimal digits at raw[i].
std::uint32_t Hex4(std::string_view raw, std::size_t i) {
  // Stops at the end of raw, so a cut-off escape gives fewer than four digits and a value of at
  // most 0xFFF, which is below the surrogates.
  std::uint32_t v = 0;
  for (std::size_t k = i; k < i + 4 && k < raw.size(); ++k) v = (v << 4) | static_cast<std::uint32_t>(HexDigit(raw[k]));
  return v;
}

// The escape at raw[i] (a backslash), decoded into out; returns where the
// text goes on. Surrogates are paired as Parse pairs them: a high one with a
// low one after it makes one character, any other surrogate is U+FFFD (a
// high one followed by another escape leaves that escape to stand alone).
std::size_t AppendEscape(std::string& out, std::string_view raw, std::size_t i) {
  if (i + 1 >= raw.size()) return raw.size();
  const char e = raw[i + 1];
  switch (e) {
    case 'b': out += '\b'; return i + 2;
    case 'f': out += '\f'; return i + 2;
    case 'n': out += '\n'; return i + 2;
    case 'r': out += '\r'; return i + 2;
    case 't': out += '\t'; return i + 2;
    case 'u': break;
    default: out += e; return i + 2;  // '"', '\\', '/'
  }
  std::uint32_t cp = Hex4(raw, i + 2);
  // May lie past the end for a cut-off escape. That cannot reach the substr below, which would
  // throw, because a surrogate value takes all four digits; AppendDecoded's loop simply ends.
  std::size_t next = i + 6;
  if (cp >= 0xD800 && cp < 0xDC00) {
    if (raw.substr(next, 2) == "\\u") {
      const std::uint32_t lo = Hex4(raw, next + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        next += 6;
      } else {
        cp = kReplacementCharacter;
      }
    } else {
      cp = kReplacementCharacter;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = kReplacementCharacter;
  }
  AppendUTF8(out, cp);
  return next;
}

}  // namespace

void TextReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Kind TextReader::Peek() {
  SkipSpace();
  // At the end of the text there is no value to name, and kNull stands in for it; AtEnd tells the
  // two apart.
  if (pos_ >= text_.size()) return Kind::kNull;
  switch (text_[pos_]) {
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

std::string_view TextReader::StringAt() {
  const std::size_t begin = pos_ + 1;
  std::size_t i = begin;
  while (i < text_.size()) {
    const void* q = std::memchr(text_.data() + i, '"', text_.size() - i);
    if (q == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - text_.data());
    // Escaped when an odd number of backslashes stands before it. The count
    // stops at the last quote at the latest, so the walk stays linear.
    std::size_t backslashes = 0;
    while (at - backslashes > begin && text_[at - backslashes - 1] == '\\') ++backslashes;
    // In \" one backslash escapes the quote and the search goes on; in \\" the two form a pair of
    // their own and the quote closes the string.
    if (backslashes % 2 == 0) {
      pos_ = at + 1;
      return text_.substr(begin, at - begin);
    }
    i = at + 1;
  }
  // Without a closing quote the rest of the text is the string, and pos_ stops at the end so that
  // later calls stay in bounds.
  pos_ = text_.size();
  return text_.substr(std::min(begin, text_.size()));
}

std::string_view TextReader::Skip() {
  SkipSpace();
  const std::size_t start = pos_;
  if (pos_ >= text_.size()) return {};
  const char c = text_[pos_];
  if (c == '"') {
    (void)StringAt();
  } else if (c == '[' || c == '{') {
    // One counter serves both bracket kinds, which is enough as valid text nests them properly.
    // [{"a":"]"}] goes 1, 2, passes the string whole, then 1, 0. Counting instead of recursing
    // keeps deep nesting off the stack.
    int depth = 0;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == '"') {
        (void)StringAt();
        continue;
      }
      ++pos_;
      if (d == '[' || d == '{') {
        ++depth;
      } else if ((d == ']' || d == '}') && --depth == 0) {
        break;
      }
    }
  } else {
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      // The delimiter is left unread, for NextItem or NextMember to see.
      if (d == ',' || d == ']' || d == '}' || IsSpace(d)) break;
      ++pos_;
    }
  }
  return text_.substr(start, pos_ - start);
}

void TextReader::Enter() {
  SkipSpace();
  if (pos_ < text_.size()) ++pos_;
}

bool TextReader::NextItem() {
  SkipSpace();
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  // Only a comma or a closing bracket is consumed. In [1,2] the first call stands at 1 and returns
  // true without moving, the second takes the comma, the third takes the bracket.
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == ']' || c == '}') {
    ++pos_;
    return false;
  }
  return true;
}

bool TextReader::NextMember(std::string_view& raw_key) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  raw_key = StringAt();
  SkipSpace();
  // The colon is passed here so that the caller can read or enter the value at once.
  if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
  return true;
}

std::string_view TextReader::RawString() {
  SkipSpace();
  if (pos_ >= text_.size()) return {};
  return StringAt();
}

bool TextReader::PlainStrings(std::vector<std::string>& out) {
  SkipSpace();
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  if (begin == end || *begin != '[') return false;
  // First the whole array is checked and its strings counted, then they
  // are taken.
  constexpr unsigned kNotPlain = strings::kStringStops | strings::kHigh;
  const char* p = begin + 1;
  std::size_t count = 0;
  if (p != end && *p != ']') {
    for (;;) {
      if (p == end || *p != '"') return false;
      // Stops at the first byte that is not plain. Unless that byte is the closing quote, the
      // array is refused before out is touched.
      const char* close = strings::FindStop<kNotPlain>(p + 1, end);
      if (close == end || *close != '"') return false;
      ++count;
      p = close + 1;
      if (p != end && *p == ',') {
        // A quote must follow the comma, so ["a",] is refused at the top of the loop.
        ++p;
        continue;
      }
      break;
    }
  }
  if (p == end || *p != ']') return false;
  // Room as push_back would make it: a caller appending list after list
  // to one vector does not move all it holds for each.
  if (out.capacity() - out.size() < count) out.reserve(std::max(out.size() + count, 2 * out.capacity()));
  for (const char* q = begin + 1; count > 0; --count) {
    // Always finds a quote, since the first pass saw count strings and p now stands at the closing
    // bracket.
    const auto* close = static_cast<const char*>(std::memchr(q + 1, '"', static_cast<std::size_t>(p - q - 1)));
    out.emplace_back(q + 1, close);
    // Over the closing quote and the comma, to the next opening quote. After the last string count
    // ends the loop before q is read.
    q = close + 2;
  }
  pos_ = static_cast<std::size_t>(p + 1 - text_.data());
  return true;
}

bool TextReader::AtEnd() {
  SkipSpace();
  return pos_ >= text_.size();
}

std::optional<std::string_view> FindMember(std::string_view object, std::string_view key) {
  TextReader r(object);
  if (r.Peek() != Kind::kObject) return std::nullopt;
  r.Enter();
  std::optional<std::string_view> found;
  std::string_view raw_key;
  while (r.NextMember(raw_key)) {
    const std::string_view value = r.Skip();
    // No early exit, so a later duplicate replaces an earlier match. Keys are decoded into a new
    // string only when their written form differs from the decoded one.
    if (DecodesToItself(raw_key) ? raw_key == key : Decoded(raw_key) == key) found = value;
  }
  return found;
}

void AppendDecoded(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    // A run of plain ASCII goes over in one piece.
    std::size_t run = i;
    while (run < raw.size()) {
      const auto c = static_cast<unsigned char>(raw[run]);
      if (c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(raw.data() + i, run - i);
    i = run;
    if (i >= raw.size()) break;
    if (raw[i] == '\\') {
      i = AppendEscape(out, raw, i);
      continue;
    }
    const std::size_t len = UTF8Length(raw, i);
    // Only the one byte is replaced and passed, so each byte of a broken sequence is judged afresh
    // and the loop always advances.
    if (len == 0) {
      AppendUTF8(out, kReplacementCharacter);
      ++i;
    } else {
      out.append(raw.data() + i, len);
      i += len;
    }
  }
}

std::string Decoded(std::string_view raw) {
  std::string out;
  if (DecodesToItself(raw)) return std::string(raw);
  // A starting size, not a bound: escapes shrink, but a single invalid byte grows to the three
  // bytes of U+FFFD.
  out.reserve(raw.size());
  AppendDecoded(out, raw);
  return out;
}

bool DecodesToItself(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = UTF8Length(raw, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vivodareze::json
