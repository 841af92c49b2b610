// A hand-written scanner over JSON text held in memory, for reading a few
// top-level members of an object without parsing the rest.
//
// It never reads past the bound it is given, so a document is read where it
// lies, with no padded copy. What it walks through it checks as JSON: the
// grammar of the members it steps over one by one, every string (closed, no
// control character in it), every literal and number it reads. A nested
// value it skips is checked only as far as finding its end needs: brackets
// that pair, strings that close, no control character inside a string and
// no backslash outside one. Checking that the text is UTF-8 is left to the
// caller (once per body).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/jsonscan/blocks.h"
#include "platform/jsonscan/framing.h"
#include "platform/jsonscan/reader.h"

namespace vivodareze::jsonscan {

// Where an array or object lies: the offsets of its opening and closing
// brackets from the start of the text.
struct Span {
  std::uint32_t open = 0;
  std::uint32_t close = 0;
};

// The spans of a text's arrays and objects in the order they open, as a pass
// that checked the text found them; closes not yet seen are kOpen.
class SpanIndex {
 public:
  static constexpr std::uint32_t kOpen = ~std::uint32_t{0};
  void Clear() {
    spans_.clear();
    stack_.clear();
  }
  // Room for the spans of a text of `bytes` bytes, as JSON usually holds
  // them (an array or object every few dozen bytes), so that a large body's
  // are not moved again and again as they are found.
  void ReserveFor(std::size_t bytes) { spans_.reserve(bytes / 64 + 16); }
  void Opened(std::size_t at) {
    stack_.push_back(static_cast<std::uint32_t>(spans_.size()));
    spans_.push_back({static_cast<std::uint32_t>(at), kOpen});
  }
  void Closed(std::size_t at) {
    spans_[stack_.back()].close = static_cast<std::uint32_t>(at);
    stack_.pop_back();
  }
  const std::vector<Span>& spans() const { return spans_; }

 private:
  friend class Scanner;  // notes the spans of a whole value at once (Scanner::Close)
  std::vector<Span> spans_;
  std::vector<std::uint32_t> stack_;
};

class Scanner {
 public:
  // Scans [begin, end); a container nested deeper than max_depth fails.
  Scanner(const char* begin, const char* end, int max_depth) : p_(begin), end_(end), max_depth_(max_depth) {}

  const char* pos() const { return p_; }
  const char* end() const { return end_; }

  // Arrays and objects whose ends an earlier pass found (offsets from
  // `base`) are stepped over without being read again.
  void UseSpans(const char* base, const std::vector<Span>* spans) {
    base_ = base;
    spans_ = spans;
    next_span_ = 0;
  }
  // The closing bracket of the array or object that opens at `open`, when
  // known.
  const char* KnownClose(const char* open) {
    if (spans_ == nullptr) return nullptr;
    const auto at = static_cast<std::size_t>(open - base_);
    const std::vector<Span>& spans = *spans_;
    while (next_span_ < spans.size() && spans[next_span_].open < at) ++next_span_;
    if (next_span_ == spans.size() || spans[next_span_].open != at || spans[next_span_].close == SpanIndex::kOpen) {
      return nullptr;
    }
    return base_ + spans[next_span_++].close;
  }
  void MoveTo(const char* p) { p_ = p; }
  // Where the look-up of known ends stands, for a caller that may go back
  // (MoveTo) to before the arrays and objects it has since stepped over.
  std::size_t span_mark() const { return next_span_; }
  void RewindSpans(std::size_t mark) { next_span_ = mark; }

  // Where scanning failed and why.
  const char* fault_at() const { return fault_at_; }
  const char* fault() const { return what_; }

  bool Fail(const char* at, const char* what) {
    fault_at_ = at;
    what_ = what;
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // The next byte after white space, or '\0' at the end (no token starts
  // with one).
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  // Whether only white space is left. (Peek's '\0' does not tell: the text
  // may hold that byte.)
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  // Moves past the next byte after white space when it is c.
  bool Take(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  void Advance() { ++p_; }

  // The string whose opening quote is at pos(): moves past its closing
  // quote; *escaped is set when a backslash stands in it.
  bool String(bool* escaped) {
    const char* q = p_ + 1;
    for (;;) {
      q = NextInString(q, end_);
      if (q == end_) return Fail(p_, kUnterminated);
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (*q != '\\') return Fail(q, kControlInString);
      *escaped = true;
      if (end_ - q < 2) return Fail(p_, kUnterminated);
      // The escaped byte is checked here; what the escape means only where
      // the string is decoded.
      if (IsControl(q[1])) return Fail(q + 1, kControlInString);
      q += 2;
    }
  }

  // The value at pos() (white space skipped), moved past; `depth` is the
  // number of arrays and objects around it. *escaped as for String.
  bool Value(int depth, FieldKind* kind, bool* escaped);

  // From inside an array or object whose opening bracket `open` was read
  // (the depth-th one around pos(), and pos() outside any string), moves
  // past its closing bracket. With `index`, the spans of the arrays and
  // objects met (the one being closed included) are noted there, offsets
  // from `base`.
  bool Close(char open, int depth, SpanIndex* index = nullptr, const char* base = nullptr);

 private:
  static constexpr const char* kUnterminated = "unterminated string";

  bool CloseNoting(char open, int depth, SpanIndex& index, const char* base);
  // Follows the text to the end of what Close closes, with `bracket` as
  // FollowFraming's handler; `from` is where the value's text began.
  template <class OnBracket>
  bool FollowToClose(char open, const char* from, OnBracket& bracket);
  bool Atom(FieldKind* kind);
  bool Number();

  const char* p_;
  const char* const end_;
  const int max_depth_;
  const char* fault_at_ = nullptr;
  const char* what_ = nullptr;
  // The brackets open while skipping (Close): room for 256 levels, and more
  // where the nesting allowed and the text can go deeper.
  std::array<std::uint64_t, 4> open_{};
  std::vector<std::uint64_t> deep_;
  const char* base_ = nullptr;
  const std::vector<Span>* spans_ = nullptr;
  std::size_t next_span_ = 0;
};

}  // namespace vivodareze::jsonscan
