/*
 * Turns JSON text into calls on a Builder, one token at a time. Parser gathers the input, from a
 * view or by draining a Reader, and runs a TokenLoop over it; the loop keeps a byte position, what
 * the grammar expects next and a stack of open containers. Number, Literal and ReadStringView move
 * the position past what they accept. Running out of input between tokens is no error in the loop,
 * so an unclosed container shows up later, when Finish asks the builder for its bytes.
 */
#include "trenbin/parser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/json/number.h"
#include "platform/json/utf8.h"
#include "platform/strings/stops.h"

namespace vivodareze::trenbin {
namespace {

Error SyntaxError(std::string msg, std::size_t offset) {
  return WithStackHook(MakeError<ParseError>(fmt::format("{} (at byte {})", msg, offset),
                                             static_cast<std::int64_t>(offset)));
}

std::string Quote(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  if (c == '\'') return "'\\''";
  return fmt::format("'{}'", c);
}

// Index of the first quote, backslash, control byte or byte of a
// multi-byte character at or after i (n when there is none).
std::size_t PlainRunEnd(const unsigned char* base, std::size_t i, std::size_t n) {
  const auto* text = reinterpret_cast<const char*>(base);
  return static_cast<std::size_t>(strings::FindStop<strings::kStringStops | strings::kHigh>(text + i, text + n) - text);
}

using json::AppendUTF8;
using json::UTF8Length;
constexpr std::uint32_t kReplacement = json::kReplacementCharacter;

// The token reader and the loop that feeds the builder.
class TokenLoop {
 public:
  TokenLoop(std::string_view text, Builder& b, const ParserOptions& o) : text_(text), b_(b), options_(o) {}

  // Token is entered with pos_ on a byte that is not space, which it relies on when it reads that
  // byte at once. The end of input is accepted whatever expect_ holds.
  Result<void> Run() {
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) return Ok();
      VZ_TRY(Token());
    }
  }

 private:
  // What may come next. The OrEnd states for a first value or key are set just after an opening
  // bracket, while a comma sets the plain ones; that is how [] passes and [1,] fails.
  enum class Expect { kValue, kValueOrEnd, kCommaOrEnd, kKey, kKeyOrEnd, kColon, kTopLevel };
  // The open arrays and objects, innermost last (the depth is bounded, so
  // a fixed array holds them and a parse allocates nothing of its own).
  struct Frames {
    bool object[kMaxNestingDepth];
    int size = 0;
    bool empty() const { return size == 0; }
    int depth() const { return size; }
    // Needs a non-empty stack. Token asks it in kCommaOrEnd, which AfterValue sets only with a
    // container open, or after testing empty().
    bool top_is_object() const { return object[size - 1]; }
    void push(bool is_object) { object[size++] = is_object; }
    void pop() { --size; }
  };

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Reads the byte at pos_, so pos_ must lie inside the text and already be on the offending byte;
  // callers that can run off the end test for that first.
  Error Unexpected(const char* context) {
    return SyntaxError(fmt::format("invalid character {} {}", Quote(text_[pos_]), context), pos_);
  }

  // Consumes separators and reads one token, handing it to the builder.
  Result<void> Token() {
    char c = text_[pos_];
    // Separators between tokens, checked against what the grammar allows.
    if (expect_ == Expect::kCommaOrEnd) {
      if (c == ',') {
        ++pos_;
        // A container that has just seen a comma must get another member: in [1,] this sets
        // kValue, and the bracket at byte 3 is then refused by the can_end test.
        expect_ = stack_.top_is_object() ? Expect::kKey : Expect::kValue;
        SkipSpace();
        if (pos_ >= text_.size()) return Ok();
        c = text_[pos_];
      } else if (c != (stack_.top_is_object() ? '}' : ']')) {
        // The matching bracket passes this test with expect_ unchanged and is consumed by the
        // closing branch below; a wrong one, as in {"a":1]}, is reported here at byte 6.
        return Failure(Unexpected(stack_.top_is_object() ? "after object key:value pair" : "after array element"));
      }
    } else if (expect_ == Expect::kColon) {
      if (c != ':') return Failure(Unexpected("after object key"));
      ++pos_;
      expect_ = Expect::kValue;
      SkipSpace();
      if (pos_ >= text_.size()) return Ok();
      c = text_[pos_];
    }
    const std::size_t at = pos_;
    if (c == ']' || c == '}') {
      const bool object = c == '}';
      const bool can_end = expect_ == Expect::kCommaOrEnd ||
                           (object ? expect_ == Expect::kKeyOrEnd : expect_ == Expect::kValueOrEnd);
      // empty() has to come first: a stray bracket at the top level would otherwise make
      // top_is_object read before the array.
      if (stack_.empty() || stack_.top_is_object() != object || !can_end) {
        return Failure(Unexpected(object ? "looking for beginning of object key string" : "looking for beginning of value"));
      }
      ++pos_;
      // The pop comes before AfterValue, which looks at the stack to see whether the closed
      // container was itself a member or the outermost value.
      stack_.pop();
      VZ_TRY(b_.Close());
      AfterValue();
      return Ok();
    }
    if (expect_ == Expect::kKey || expect_ == Expect::kKeyOrEnd) {
      if (c != '"') return Failure(Unexpected("looking for beginning of object key string"));
      auto key = ReadStringView();
      if (!key) return Failure(key.error());
      // The key may be a view of scratch_, which the next decoded string overwrites, so it is
      // handed over before reading goes on.
      VZ_TRY(b_.AddString(*key));
      expect_ = Expect::kColon;
      return Ok();
    }
    // A value.
    switch (c) {
      case '[':
      case '{': {
        // Tested before the bracket is consumed, which keeps Frames::push inside its array; the
        // offset reported is that of the first bracket too many.
        if (stack_.depth() >= kMaxNestingDepth) {
          return Failure(SyntaxError(fmt::format("exceeded max depth of {}", kMaxNestingDepth), at));
        }
        ++pos_;
        const bool object = c == '{';
        if (object) {
          VZ_TRY(b_.OpenObject(options_.BuildUnindexedObjects));
        } else {
          VZ_TRY(b_.OpenArray(options_.BuildUnindexedArrays));
        }
        stack_.push(object);
        expect_ = object ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
        return Ok();
      }
      case '"': {
        auto s = ReadStringView();
        if (!s) return Failure(s.error());
        VZ_TRY(b_.AddString(*s));
        break;
      }
      case 't':
        VZ_TRY(Literal("true"));
        VZ_TRY(b_.AddBool(true));
        break;
      case 'f':
        VZ_TRY(Literal("false"));
        VZ_TRY(b_.AddBool(false));
        break;
      case 'n':
        VZ_TRY(Literal("null"));
        VZ_TRY(b_.AddNull());
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          VZ_TRY(Number());
          break;
        }
        return Failure(Unexpected("looking for beginning of value"));
    }
    AfterValue();
    return Ok();
  }

  void AfterValue() { expect_ = stack_.empty() ? Expect::kTopLevel : Expect::kCommaOrEnd; }

  Result<void> Literal(std::string_view word) {
    // Compares the whole word in one go; the loop below runs when that fails and finds the first
    // wrong byte for the message. For {"a":tru} it stops at i = 3 and reports the brace at byte 8.
    if (text_.size() - pos_ >= word.size() && std::memcmp(text_.data() + pos_, word.data(), word.size()) == 0) {
      pos_ += word.size();
      return Ok();
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= text_.size()) return Failure(SyntaxError("unexpected end of JSON input", text_.size()));
      if (text_[pos_ + i] != word[i]) {
        pos_ += i;
        return Failure(Unexpected(fmt::format("in literal {} (expecting {})", word, Quote(word[i])).c_str()));
      }
    }
    pos_ += word.size();
    return Ok();
  }

  Result<void> Number() {
    const std::size_t start = pos_;
    // The common integer of up to 18 digits, ended by a byte that may
    // follow a number, without a scan and a conversion call.
    {
      std::size_t i = pos_;
      const bool negative = text_[i] == '-';
      if (negative) ++i;
      const std::size_t digits_at = i;
      std::uint64_t v = 0;
      // Stops after 19 digits: the largest such number, 9999999999999999999, still fits in 64
      // unsigned bits, and a count of 19 is enough to send the number to the full conversion.
      while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9' && i - digits_at < 19) {
        v = v * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        ++i;
      }
      const std::size_t digits = i - digits_at;
      const bool ended = i == text_.size() || text_[i] == ',' || text_[i] == ']' || text_[i] == '}' ||
                         text_[i] == ' ' || text_[i] == '\n' || text_[i] == '\r' || text_[i] == '\t';
      // A leading zero as in 01 is left to the scan below, and -0 to AddNumber. Up to 18 digits
      // fit a signed 64-bit integer as well, so the negation cannot overflow. pos_ is moved only
      // on success, because the slower way starts again from it.
      if (digits > 0 && digits <= 18 && ended && (text_[digits_at] != '0' || digits == 1) && !(negative && v == 0)) {
        pos_ = i;
        if (negative) return b_.AddInt(-static_cast<std::int64_t>(v));
        return b_.AddUInt(v);
      }
      // A short decimal (at most 15 digits in all, no exponent): its digits
      // as an integer divided by a power of ten, both exact doubles, so the
      // one division rounds as the full conversion does.
      if (digits > 0 && digits <= 15 && i < text_.size() && text_[i] == '.' && (text_[digits_at] != '0' || digits == 1)) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        std::size_t j = i + 1;
        // Keeps whole and fraction digits together at 15 or fewer, so v stays below 2 to the 53rd.
        // A 16th digit is left unread, makes done false and leads to the full conversion.
        while (j < text_.size() && text_[j] >= '0' && text_[j] <= '9' && digits + (j - i - 1) < 15) {
          v = v * 10 + static_cast<std::uint64_t>(text_[j] - '0');
          ++j;
        }
        const std::size_t fraction = j - i - 1;
        const bool done = j == text_.size() || text_[j] == ',' || text_[j] == ']' || text_[j] == '}' ||
                          text_[j] == ' ' || text_[j] == '\n' || text_[j] == '\r' || text_[j] == '\t';
        if (fraction > 0 && done) {
          pos_ = j;
          // For 2.675 v is 2675 and fraction is 3, giving 2675 / 1000. The sign is put on
          // afterwards, because the integer v cannot carry it: -0.0 would lose its minus.
          const double d = static_cast<double>(v) / kPow10[fraction];
          return b_.AddDouble(negative ? -d : d);
        }
      }
    }
    auto fail = [&](const char* context) -> Error {
      if (pos_ >= text_.size()) return SyntaxError("unexpected end of JSON input", pos_);
      return Unexpected(context);
    };
    const json::NumberScan scan = json::ScanNumber(text_, pos_);
    pos_ = scan.end;
    switch (scan.syntax) {
      case json::NumberSyntax::kOK: break;
      case json::NumberSyntax::kMissingDigits: return Failure(fail("in numeric literal"));
      case json::NumberSyntax::kMissingFraction: return Failure(fail("after decimal point in numeric literal"));
      case json::NumberSyntax::kMissingExponent: return Failure(fail("in exponent of numeric literal"));
    }
    // "01", "1.2.3" and "1x" are not numbers followed by other tokens.
    if (pos_ < text_.size()) {
      const char n = text_[pos_];
      if ((n >= '0' && n <= '9') || n == '.' || n == '+' || n == '-' || n == 'e' || n == 'E' ||
          (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
        return Failure(Unexpected("after numeric literal"));
      }
    }
    return AddNumber(text_.substr(start, pos_ - start), start);
  }

  // Tries unsigned, then signed, then double. The order makes 7 a UInt although it would fit a
  // signed integer, and lets 18446744073709551616, which overflows both integer types, end as a
  // double. A from_chars result is taken only when it used the whole text.
  Result<void> AddNumber(std::string_view text, std::size_t at) {
    const char* first = text.data();
    const char* last = first + text.size();
    // A fraction or an exponent makes a double; only plain digits can be
    // an integer.
    bool integral = true;
    for (const char c : text) integral = integral && c != '.' && c != 'e' && c != 'E';
    if (integral) {
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return b_.AddUInt(u);
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return b_.AddInt(i);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc() && r.ptr == last) return b_.AddDouble(d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to hold is zero (or the smallest step), as strtod gives it.
      const double tiny = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isfinite(tiny) && std::fabs(tiny) < 1) return b_.AddValue(NewDoubleValue(tiny));
      return Failure(WithStackHook(MakeError<ParseError>(
          fmt::format("cannot convert number {}: value out of range", text), static_cast<std::int64_t>(at))));
    }
    return Failure(WithStackHook(
        MakeError<ParseError>(fmt::format("cannot convert number {}", text), static_cast<std::int64_t>(at))));
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at pos_, or -1.
  int Hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(text_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string's text: a view of the input when it holds no escape and no
  // byte that is not UTF-8 (the common case), else the decoded copy in
  // scratch_.
  Result<std::string_view> ReadStringView() {
    // Scans ahead with i and leaves pos_ on the opening quote until the closing one is found; when
    // decoding is needed, ReadString can then start over from the beginning. Bad input takes that
    // way too, and the error is raised there.
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    while (true) {
      i = PlainRunEnd(base, i, text_.size());
      if (i >= text_.size()) break;
      const unsigned char c = base[i];
      if (c == '"') {
        pos_ = i + 1;
        return text_.substr(start, i - start);
      }
      if (c == '\\' || c < 0x20) break;
      const std::size_t len = UTF8Length(text_, i);
      if (len == 0) break;
      i += len;
    }
    // One buffer serves the whole parse, so a view of it lasts until the next string that has to
    // be decoded.
    scratch_.clear();
    VZ_TRY(ReadString(scratch_));
    return std::string_view(scratch_);
  }

  Result<void> ReadString(std::string& out) {
    ++pos_;  // opening quote
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    while (true) {
      // A run of plain bytes.
      const std::size_t run = PlainRunEnd(base, pos_, text_.size());
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return Failure(SyntaxError("unexpected end of JSON input", pos_));
      const unsigned char c = base[pos_];
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Failure(Unexpected("in string literal"));
      if (c >= 0x80) {
        const std::size_t len = UTF8Length(text_, pos_);
        if (len == 0) {
          // Replaces a single byte and resumes at the next, so two bad bytes in a row give two
          // replacement characters.
          AppendUTF8(out, kReplacement);  // a byte that is not UTF-8
          ++pos_;
        } else {
          out.append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // An escape.
      ++pos_;
      if (pos_ >= text_.size()) return Failure(SyntaxError("unexpected end of JSON input", pos_));
      const char e = text_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          const int v = Hex4();
          if (v < 0) return Failure(SyntaxError("invalid character in \\u hexadecimal character escape", pos_));
          pos_ += 4;
          std::uint32_t cp = static_cast<std::uint32_t>(v);
          if (cp >= 0xd800 && cp < 0xdc00) {
            // A high surrogate pairs with a following low one; alone it is
            // replaced.
            if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              const std::size_t save = pos_;
              pos_ += 2;
              const int lo = Hex4();
              if (lo >= 0xdc00 && lo < 0xe000) {
                pos_ += 4;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<std::uint32_t>(lo) - 0xdc00);
              } else {
                pos_ = save;
                cp = kReplacement;
              }
            } else {
              cp = kReplacement;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            cp = kReplacement;
          }
          AppendUTF8(out, cp);
          // Skips the step at the end of the loop, as the four digits are already consumed.
          continue;
        }
        default:
          return Failure(Unexpected("in string escape code"));
      }
      ++pos_;
    }
  }

  std::string_view text_;
  Builder& b_;
  ParserOptions options_;
  std::size_t pos_ = 0;
  Expect expect_ = Expect::kTopLevel;
  Frames stack_;
  std::string scratch_;
};

}  // namespace

Parser::Parser(Reader& r, Builder& builder, const ParserOptions& options)
    : options_(options), reader_(&r), builder_(builder) {}

Parser::Parser(std::string_view json, Builder& builder, const ParserOptions& options)
    : options_(options), text_(json), builder_(builder) {}

Parser NewParser(Reader& r, Builder& builder, const ParserOptions& options) { return Parser(r, builder, options); }

Result<void> Parser::Run(std::string_view text) {
  TokenLoop loop(text, builder_, options_);
  return loop.Run();
}

Result<void> Parser::Parse() {
  if (reader_ == nullptr) return Run(text_);
  std::string all;
  std::uint8_t chunk[16 << 10];
  while (true) {
    IOResult r = reader_->Read(chunk);
    // Appended before the error is examined, so bytes that arrive together with ErrEOF are kept.
    all.append(reinterpret_cast<const char*>(chunk), r.n);
    if (r.err) {
      if (r.err == ErrEOF) break;
      return Failure(WithStackHook(MakeError<ParseError>(r.err.Text(), 0)));
    }
    // No bytes and no error counts as the end; a reader that keeps answering so would otherwise
    // hold the loop forever.
    if (r.n == 0) break;
  }
  return Run(all);
}

namespace {

// Slice goes first so that a builder with nothing in it yields an empty OwnedSlice without a
// Release. Text such as [1,2 gets through Parse and fails here.
Result<OwnedSlice> Finish(Builder& b) {
  auto s = b.Slice();
  if (!s) return Failure(s.error());
  if (s->empty()) return OwnedSlice();
  auto bytes = b.Release();
  if (!bytes) return Failure(bytes.error());
  return OwnedSlice(std::move(*bytes));
}

}  // namespace

Result<OwnedSlice> ParseJSON(Reader& r, const ParserOptions& options) {
  Builder b;
  Parser p(r, b, options);
  VZ_TRY(p.Parse());
  return Finish(b);
}

Result<OwnedSlice> ParseJSONFromUTF8(std::string_view json, const ParserOptions& options) {
  Builder b;
  Parser p(json, b, options);
  VZ_TRY(p.Parse());
  return Finish(b);
}

}  // namespace vivodareze::trenbin
