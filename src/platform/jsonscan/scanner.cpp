#include "platform/jsonscan/scanner.h"

#include <algorithm>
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

template <class OnBracket>
bool Scanner::FollowToClose(char open, const char* from, OnBracket& bracket) {
  FramingState state;
  FramingFault fault;
  const char* q = p_;
  // A small value ends within its first bytes, followed one by one; a
  // larger one is then followed a block at a time.
  for (const char* stop : {end_ - q > 63 ? q + 63 : end_, end_}) {
    switch (FollowFraming(&q, stop, &state, &fault, bracket)) {
      case FramingStep::kMore: continue;
      case FramingStep::kDone: p_ = q; return true;
      case FramingStep::kFailed: return fault.what == nullptr ? false : Fail(fault.at, fault.what);
    }
  }
  return Fail(from, state.in_string || state.escaped ? kUnterminated
                    : open == '{'                    ? "unclosed object"
                                                     : "unclosed array");
}

bool Scanner::Close(char open, int depth, SpanIndex* index, const char* base) {
  if (index != nullptr) return CloseNoting(open, depth, *index, base);
  // The brackets open, innermost last, as bits (set for a brace) in words
  // enough for the deepest nesting allowed here, or possible in the text
  // left; kept in locals and plain words, which the compiler need not
  // reload after every store as it must a string's.
  const std::size_t most = std::min(static_cast<std::size_t>(std::max(max_depth_ - depth, 0)) + 1,
                                    static_cast<std::size_t>(end_ - p_) + 1);
  const std::size_t words = most / 64 + 1;
  std::uint64_t* kinds = open_.data();
  if (words > open_.size()) {
    if (deep_.size() < words) deep_.resize(words);
    kinds = deep_.data();
  }
  kinds[0] = open == '{' ? 1 : 0;
  int count = 1;
  auto bracket = [&](const char* at) __attribute__((always_inline)) {
    const char c = *at;
    if (c == '{' || c == '[') {
      if (depth + count > max_depth_) {
        Fail(at, "nesting too deep");
        return FramingStep::kFailed;
      }
      const std::uint64_t bit = std::uint64_t{1} << (count & 63);
      std::uint64_t& word = kinds[count >> 6];
      word = c == '{' ? word | bit : word & ~bit;
      ++count;
      return FramingStep::kMore;
    }
    const int top = count - 1;
    if (((kinds[top >> 6] >> (top & 63)) & 1) != (c == '}' ? 1u : 0u)) {
      Fail(at, "mismatched brackets");
      return FramingStep::kFailed;
    }
    count = top;
    return count == 0 ? FramingStep::kDone : FramingStep::kMore;
  };
  return FollowToClose(open, p_, bracket);
}

// Close, noting every span in the index as it goes. The spans are written
// through a plain pointer into room made ahead, and the brackets open are
// kept as their spans' places (shifted left one, the low bit set for a
// brace) in a plain array: nothing the compiler must reload or check at
// each bracket but the room left.
bool Scanner::CloseNoting(char open, int depth, SpanIndex& index, const char* base) {
  const std::size_t most = std::min(static_cast<std::size_t>(std::max(max_depth_ - depth, 0)) + 1,
                                    static_cast<std::size_t>(end_ - p_) + 1);
  std::uint32_t shallow[256];
  std::vector<std::uint32_t> deep;
  std::uint32_t* stack = shallow;
  if (most + 1 > std::size(shallow)) {
    deep.resize(most + 1);
    stack = deep.data();
  }
  // '{' and '}' differ from '[' and ']' in bit 0x20.
  auto brace = [](char c) { return static_cast<std::uint32_t>(c >> 5 & 1); };
  stack[0] = index.stack_.back() << 1 | brace(open);
  std::vector<Span>& spans = index.spans_;
  std::size_t n = spans.size();
  spans.resize(std::max(spans.capacity(), n + 64));
  Span* out = spans.data();
  std::size_t room = spans.size();
  int count = 1;
  const auto at_of = [base](const char* at) { return static_cast<std::uint32_t>(at - base); };
  auto bracket = [&](const char* at) __attribute__((always_inline)) {
    const char c = *at;
    if (c == '{' || c == '[') {
      if (depth + count > max_depth_) {
        Fail(at, "nesting too deep");
        return FramingStep::kFailed;
      }
      if (n == room) [[unlikely]] {
        spans.resize(room * 2);
        out = spans.data();
        room = spans.size();
      }
      out[n] = {at_of(at), SpanIndex::kOpen};
      stack[count++] = static_cast<std::uint32_t>(n++) << 1 | brace(c);
      return FramingStep::kMore;
    }
    const std::uint32_t top = stack[--count];
    if ((top & 1) != brace(c)) {
      Fail(at, "mismatched brackets");
      return FramingStep::kFailed;
    }
    out[top >> 1].close = at_of(at);
    return count == 0 ? FramingStep::kDone : FramingStep::kMore;
  };
  const bool closed = FollowToClose(open, p_, bracket);
  spans.resize(n);
  if (closed) index.stack_.pop_back();
  return closed;
}

}  // namespace vivodareze::jsonscan
