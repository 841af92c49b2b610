#include "platform/json/check.h"

#include <cstdint>

#include "platform/json/number.h"
#include "platform/json/value.h"
#include "platform/strings/stops.h"

namespace vivodareze::json {
namespace {

// The first byte from i on that a string's reading stops at, or n: the
// quote, the backslash and control characters; when the text is also
// compacted, <, >, & and 0xE2 (the lead byte of U+2028 and U+2029) too.
template <bool kCompact>
std::size_t NextStop(const char* data, std::size_t i, std::size_t n) {
  constexpr unsigned kStops = strings::kStringStops | (kCompact ? strings::kMarkup | strings::kE2 : 0u);
  return static_cast<std::size_t>(strings::FindStop<kStops>(data + i, data + n) - data);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a pass does with the text besides checking it.
struct CheckOnly {
  static constexpr bool kCompact = false;
  void Drop(std::size_t, std::size_t) {}
  void Escape(std::size_t, std::size_t, unsigned) {}
  void Finish(std::size_t) {}
};

// Appends the text compacted. The text is copied lazily, in the runs
// between the bytes left out or replaced, so a text without white space or
// characters to escape is appended in one piece at the end.
class Compactor {
 public:
  static constexpr bool kCompact = true;
  Compactor(std::string& out, const char* data) : out_(out), data_(data) {}
  // Bytes [from, to) are left out.
  void Drop(std::size_t from, std::size_t to) {
    out_.append(data_ + mark_, from - mark_);
    mark_ = to;
  }
  // Bytes [at, at + size) are written as the escape \uXXXX of code.
  void Escape(std::size_t at, std::size_t size, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.append(data_ + mark_, at - mark_);
    const char escape[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                            kHex[code & 0xF]};
    out_.append(escape, sizeof escape);
    mark_ = at + size;
  }
  void Finish(std::size_t end) { out_.append(data_ + mark_, end - mark_); }

 private:
  std::string& out_;
  const char* data_;
  std::size_t mark_ = 0;
};

// The grammar and the error texts are Parse's; the recursion of Parse is
// replaced by a loop over what is due next and a stack of one bit per open
// array or object.
template <class Sink>
class Checker {
 public:
  Checker(std::string_view text, Sink& sink) : data_(text.data()), n_(text.size()), sink_(sink) {}

  Result<void> Run() {
    if (n_ >= (std::size_t{1} << 32)) return Failure(Errorf("invalid JSON: text of 4 GiB or more"));
    enum class Due { kValue, kKey, kNext };
    Due due = Due::kValue;
    while (true) {
      SkipSpace();
      switch (due) {
        case Due::kValue: {
          if (pos_ >= n_) return Fail("unexpected end of input");
          const char c = data_[pos_];
          if (c != '[' && c != '{') {
            if (!Scalar(c)) return Failure(err_);
            due = Due::kNext;
            break;
          }
          if (depth_ >= kMaxDepth) return Fail("nesting too deep");
          const bool object = c == '{';
          Push(object);
          ++pos_;
          SkipSpace();
          if (pos_ < n_ && data_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            --depth_;
            due = Due::kNext;
          } else {
            due = object ? Due::kKey : Due::kValue;
          }
          break;
        }
        case Due::kKey:
          if (pos_ >= n_ || data_[pos_] != '"') return Fail("expected a string key in an object");
          if (!String()) return Failure(err_);
          SkipSpace();
          if (pos_ >= n_ || data_[pos_] != ':') return Fail("expected ':' after an object key");
          ++pos_;
          due = Due::kValue;
          break;
        case Due::kNext: {
          if (depth_ == 0) {
            if (pos_ != n_) return Fail("unexpected text after the value");
            sink_.Finish(n_);
            return Ok();
          }
          const bool object = InObject();
          if (pos_ >= n_) return Fail(object ? "unterminated object" : "unterminated array");
          const char c = data_[pos_];
          if (c == ',') {
            ++pos_;
            due = object ? Due::kKey : Due::kValue;
          } else if (c == (object ? '}' : ']')) {
            ++pos_;
            --depth_;
          } else {
            return Fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
          }
          break;
        }
      }
    }
  }

 private:
  Result<void> Fail(std::string_view what) {
    (void)Bad(what);
    return Failure(err_);
  }
  bool Bad(std::string_view what) {
    err_ = Errorf("invalid JSON at offset {}: {}", pos_, what);
    return false;
  }

  void SkipSpace() {
    const std::size_t start = pos_;
    while (pos_ < n_ && IsSpace(data_[pos_])) ++pos_;
    if (pos_ != start) sink_.Drop(start, pos_);
  }

  void Push(bool object) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      open_[depth_ / 64] |= bit;
    } else {
      open_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  bool InObject() const { return (open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  bool Scalar(char c) {
    switch (c) {
      case 'n': return Literal("null");
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case '"': return String();
      default: return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (std::string_view(data_ + pos_, n_ - pos_).substr(0, word.size()) != word) return Bad("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool Number() {
    const NumberScan scan = ReadNumber(std::string_view(data_, n_), pos_);
    pos_ = scan.end;
    if (const char* error = NumberSyntaxError(scan.syntax)) return Bad(error);
    return true;
  }

  bool String() {
    ++pos_;  // opening quote
    while (true) {
      pos_ = NextStop<Sink::kCompact>(data_, pos_, n_);
      if (pos_ >= n_) return Bad("unterminated string");
      const unsigned char c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20) return Bad("control character in a string");
      // Only a compacting pass stops at the rest.
      if (c == 0xE2) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (pos_ + 2 < n_ && static_cast<unsigned char>(data_[pos_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(data_[pos_ + 2]) & 0xFE) == 0xA8) {
          sink_.Escape(pos_, 3, static_cast<unsigned char>(data_[pos_ + 2]) == 0xA8 ? 0x2028 : 0x2029);
          pos_ += 3;
        } else {
          ++pos_;
        }
        continue;
      }
      sink_.Escape(pos_, 1, c);  // <, > or &
      ++pos_;
    }
  }

  // An escape is kept as written. A \u escape of a lone or mismatched
  // surrogate is valid (Parse decodes it to U+FFFD), so each \u escape is
  // checked on its own: a pair's second half fails, if it does, at the same
  // offset as when Parse reads it as the pair's.
  bool Escape() {
    ++pos_;  // backslash
    if (pos_ >= n_) return Bad("unterminated string");
    switch (data_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': break;
      default: return Bad("invalid escape in a string");
    }
    if (pos_ + 4 > n_) return Bad("short \\u escape");
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = data_[pos_ + i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return Bad("invalid \\u escape");
      }
    }
    pos_ += 4;
    return true;
  }

  const char* data_;
  const std::size_t n_;
  Sink& sink_;
  std::size_t pos_ = 0;
  Error err_;
  // One bit per open array (0) or object (1), the innermost at depth_ - 1.
  int depth_ = 0;
  std::uint64_t open_[(kMaxDepth + 63) / 64] = {};
};

}  // namespace

Result<void> Check(std::string_view text) {
  CheckOnly sink;
  return Checker<CheckOnly>(text, sink).Run();
}

Result<void> CheckAndAppendCompact(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size());
  Compactor sink(out, text.data());
  auto r = Checker<Compactor>(text, sink).Run();
  if (!r) out.resize(start);
  return r;
}

}  // namespace vivodareze::json
