#include "platform/jsonscan/scanner.h"

#include <cstring>

namespace vivodareze::jsonscan {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


}  // namespace

bool Scanner::Value(int depth, FieldKind* kind, bool* escaped) {
  switch (Peek()) {
    case '"':
      *kind = FieldKind::kString;
      return String(escaped);
    case '{':
    case '[': {
      const char open = *p_;
      *kind = open == '{' ? FieldKind::kObject : FieldKind::kArray;
      if (const char* close = KnownClose(p_)) {
        p_ = close + 1;
        return true;
      }
      if (depth + 1 > max_depth_) return Fail(p_, "nesting too deep");
      ++p_;
      return Close(open, depth + 1);
    }
    default: return Atom(kind);
  }
}

bool Scanner::Atom(FieldKind* kind) {
  auto word = [&](const char* text, std::size_t n, FieldKind k) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return Fail(p_, "invalid literal");
    p_ += n;
    *kind = k;
    return true;
  };
  switch (p_ < end_ ? *p_ : '\0') {
    case 't': return word("true", 4, FieldKind::kBool);
    case 'f': return word("false", 5, FieldKind::kBool);
    case 'n': return word("null", 4, FieldKind::kNull);
    default: *kind = FieldKind::kNumber; return Number();
  }
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool Scanner::Number() {
  const char* q = p_;
  auto digits = [&] {
    const char* from = q;
    while (q < end_ && IsDigit(*q)) ++q;
    return q != from;
  };
  if (q < end_ && *q == '-') ++q;
  if (q < end_ && *q == '0') {
    ++q;
  } else if (!digits()) {
    return Fail(p_, "expected a value");
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (!digits()) return Fail(p_, "invalid number");
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (!digits()) return Fail(p_, "invalid number");
  }
  p_ = q;
  return true;
}

bool Scanner::Close(char open, int depth, SpanIndex* index, const char* base) {
  open_.assign(1, open);
  const char* const from = p_;
  const char* q = p_;
  bool in_string = false;
  // Whether the byte at q is escaped (a string's backslash came last).
  std::uint64_t carry = 0;
  auto bracket = [&](const char* at) {
    const char c = *at;
    if (c == '{' || c == '[') {
      if (depth + static_cast<int>(open_.size()) > max_depth_) return Fail(at, "nesting too deep");
      open_.push_back(c);
      if (index != nullptr) index->Opened(static_cast<std::size_t>(at - base));
      return true;
    }
    if (open_.back() != (c == '}' ? '{' : '[')) return Fail(at, "mismatched brackets");
    open_.pop_back();
    if (index != nullptr) index->Closed(static_cast<std::size_t>(at - base));
    return true;
  };
  enum { kFailed, kClosed, kMore };
  // Byte by byte (sixteen at a time between the bytes that matter), up to
  // `stop`.
  auto steps = [&](const char* stop) {
    while (q < stop) {
      if (carry != 0) {
        if (IsControl(*q)) return Fail(q, kControl), kFailed;
        carry = 0;
        ++q;
        continue;
      }
      if (in_string) {
        q = NextInString(q, stop);
        if (q == stop) break;
        if (*q == '\\') {
          carry = 1;
        } else if (*q == '"') {
          in_string = false;
        } else {
          return Fail(q, kControl), kFailed;
        }
        ++q;
        continue;
      }
      q = NextOutsideString(q, stop);
      if (q == stop) break;
      if (*q == '"') {
        in_string = true;
      } else if (*q == '\\') {
        return Fail(q, "backslash outside a string"), kFailed;
      } else {
        if (!bracket(q)) return kFailed;
        if (open_.empty()) {
          p_ = q + 1;
          return kClosed;
        }
      }
      ++q;
    }
    return kMore;
  };
  // A small value ends within its first few steps; a larger one is
  // followed 64 bytes at a time: which quotes are escaped, which bytes lie
  // inside strings, and then only the brackets outside them.
  if (const int r = steps(end_ - q > 64 ? q + 64 : end_); r != kMore) return r == kClosed;
  while (end_ - q >= 64) {
    const BlockMasks masks = Masks64(q);
    const std::uint64_t escaped = EscapedBytes(masks.backslash, &carry);
    const std::uint64_t quotes = masks.quote & ~escaped;
    const std::uint64_t inside = PrefixXor(quotes) ^ (in_string ? ~std::uint64_t{0} : 0);
    std::uint64_t brackets = masks.bracket & ~inside;
    // Past a backslash outside a string the masks mean nothing: it must not
    // escape a quote there.
    const std::uint64_t stray = masks.backslash & ~inside;
    const std::uint64_t control = masks.control & inside;
    const std::uint64_t bad = stray | control;
    const int first_bad = bad != 0 ? __builtin_ctzll(bad) : 64;
    while (brackets != 0) {
      const int bit = __builtin_ctzll(brackets);
      if (bit > first_bad) break;
      brackets &= brackets - 1;
      if (!bracket(q + bit)) return false;
      if (open_.empty()) {
        p_ = q + bit + 1;
        return true;
      }
    }
    if (bad != 0) {
      return Fail(q + first_bad, (stray >> first_bad & 1) != 0 ? "backslash outside a string" : kControl);
    }
    in_string = (inside >> 63) != 0;
    q += 64;
  }
  if (const int r = steps(end_); r != kMore) return r == kClosed;
  return Fail(from, in_string || carry != 0 ? kUnterminated : open == '{' ? "unclosed object" : "unclosed array");
}

}  // namespace vivodareze::jsonscan
