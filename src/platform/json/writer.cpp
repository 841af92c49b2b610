#include "platform/json/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <fmt/format.h>

#include "platform/json/check.h"
#include "platform/json/utf8.h"

namespace vivodareze::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool IsLineOrParagraphSeparator(std::string_view s, size_t i) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// The bytes of v that are not written as they stand: those below 0x20 and
// from 0x80 on (below 0x20 as signed bytes), the quote and '&' (which differ
// only in bit 0x04), '<' and '>' (only in bit 0x02), and the backslash.
inline __m128i QuotedStops(__m128i v) {
  const __m128i outside = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), v);
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(outside, quote_amp), _mm_or_si128(lt_gt, slash));
}

// A plain run is handed on in parts of at most this many bytes: a long
// text (a piece of a large message) is then copied while the part just
// looked at is still in the cache, instead of being read from memory once
// to find the run's end and once more to copy it.
constexpr size_t kMaxRun = 8192;

[[gnu::target("avx2")]] inline __m256i QuotedStopsAVX2(__m256i v) {
  const __m256i outside = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  const __m256i quote_amp = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x04)), _mm256_set1_epi8(0x26));
  const __m256i lt_gt = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x3E));
  const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  return _mm256_or_si256(_mm256_or_si256(outside, quote_amp), _mm256_or_si256(lt_gt, slash));
}

// The first byte of [p, end) that QuotedStops marks, or where fewer than 64
// bytes are left when none is: 64 bytes per test with 32-byte vectors, for
// processors that have them.
[[gnu::target("avx2")]] const char* PlainBlocksAVX2(const char* p, const char* end) {
  for (; end - p >= 64; p += 64) {
    const __m256i a = QuotedStopsAVX2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256i b = QuotedStopsAVX2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    const __m256i any = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(any, any)) continue;
    const uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
    return p + __builtin_ctzll(mask);
  }
  return p;
}

// (False in static initializers that run before this one: they take the
// 16-byte way.)
const bool kHasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The length of the run from s[i] on that is written as it stands: printable
// ASCII other than the quote, the backslash and "<>&"; at most kMaxRun. The
// first sixteen bytes are looked at alone (escapes come close together in
// JSON text), then 64 bytes per test.
size_t PlainRun(std::string_view s, size_t i) {
  const char* const start = s.data() + i;
  const char* const end = start + std::min(s.size() - i, kMaxRun);
  const char* p = start;
  const auto stops = [](const char* at) {
    return QuotedStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  };
  if (end - p >= 16) {
    if (const int mask = _mm_movemask_epi8(stops(p)); mask != 0) return static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
  if (kHasAVX2 && end - p >= 64) {
    // What is left when it returns (under 64 bytes, or from a byte that
    // stops the run) is looked at below.
    p = PlainBlocksAVX2(p, end);
    if (end - p >= 64) return static_cast<size_t>(p - start);
  }
  for (; end - p >= 64; p += 64) {
    const __m128i a = stops(p), b = stops(p + 16), c = stops(p + 32), d = stops(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctzll(mask));
  }
  for (; end - p >= 16; p += 16) {
    if (const int mask = _mm_movemask_epi8(stops(p)); mask != 0) {
      return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
  }
  return static_cast<size_t>(p - start);
}

}  // namespace

namespace {

// Walks s as AppendQuoted writes it, handing `to` what is written: runs that
// stand as they are, short escapes, and \u escapes. Written once for the
// writer and for the counting of the written length, so the two never differ.
template <typename Sink>
void Quote(std::string_view s, Sink& to) {
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t run = PlainRun(s, i); run > 0) {
      to.Run(s.substr(i, run));
      i += run;
      // A run cut at kMaxRun goes on with the next part.
      if (i == s.size() || run == kMaxRun) continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': to.Run("\\\""); break;
        case '\\': to.Run("\\\\"); break;
        case '\n': to.Run("\\n"); break;
        case '\r': to.Run("\\r"); break;
        case '\t': to.Run("\\t"); break;
        case '\b': to.Run("\\b"); break;
        case '\f': to.Run("\\f"); break;
        case '<':
        case '>':
        case '&': to.Escape(c); break;
        default:
          if (c < 0x20) {
            to.Escape(c);
          } else {
            to.Run(s.substr(i, 1));
          }
      }
      ++i;
      continue;
    }
    if (IsLineOrParagraphSeparator(s, i)) {
      to.Escape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      continue;
    }
    const size_t n = UTF8Length(s, i);
    if (n == 0) {
      to.Run("\\ufffd");
      ++i;
    } else {
      to.Run(s.substr(i, n));
      i += n;
    }
  }
}

struct Appender {
  std::string& out;
  void Run(std::string_view text) { out.append(text); }
  void Escape(unsigned code) { AppendUnicodeEscape(out, code); }
};

struct Counter {
  size_t length = 0;
  void Run(std::string_view text) { length += text.size(); }
  void Escape(unsigned) { length += 6; }
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Room for the text unescaped: a long text is not grown by doubling.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  Appender to{out};
  Quote(s, to);
  out += '"';
}

size_t QuotedLength(std::string_view s) {
  Counter count;
  Quote(s, count);
  return count.length + 2;
}

namespace {

// Whether compacting keeps the byte as it stands: outside texts everything
// but white space and the quote, inside texts everything but the quote, the
// backslash, "<>&" and the lead byte of U+2028 and U+2029.
struct CompactTable {
  bool plain_outside[256];
  bool plain_inside[256];
  constexpr CompactTable() : plain_outside(), plain_inside() {
    for (int c = 0; c < 256; ++c) {
      plain_outside[c] = c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"';
      plain_inside[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2;
    }
  }
};
constexpr CompactTable kCompact;

}  // namespace

void AppendCompact(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  bool in_string = false;
  size_t i = 0;
  while (i < json.size()) {
    // The plain run up to the next byte that needs a look is copied at once.
    const bool* plain = in_string ? kCompact.plain_inside : kCompact.plain_outside;
    size_t run = i;
    while (run < json.size() && plain[static_cast<unsigned char>(json[run])]) ++run;
    out.append(json.data() + i, run - i);
    i = run;
    if (i == json.size()) break;
    const char c = json[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        out += c;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      // Keep the escape as written; its second byte cannot end the text.
      out += c;
      if (i + 1 < json.size()) out += json[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (IsLineOrParagraphSeparator(json, i)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(json[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
    ++i;
  }
}

std::string Compact(std::string_view json) {
  std::string out;
  AppendCompact(out, json);
  return out;
}

Result<void> AppendRaw(std::string& out, std::string_view json) {
  if (json.empty()) {
    out += "null";
    return Ok();
  }
  if (auto r = CheckAndAppendCompact(out, json); !r) return Failure(WithMessage(r.error(), "invalid raw JSON"));
  return Ok();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
  need_comma_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  need_comma_ = false;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
}

// Shortest round-trip text of v: plain decimal notation from 1e-6 up to
// 1e21, exponent notation ("1e-7", "1e+21") outside.
static std::string FormatDouble(double v) {
  std::string text = fmt::format("{}", v);
  const size_t e = text.find('e');
  const double abs = std::fabs(v);
  const bool exponent_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (e == std::string::npos) {
    if (!exponent_form) return text;
    text = fmt::format("{:e}", v);  // not reached for fmt's shortest output
    return text;
  }
  if (exponent_form) {
    // "1e-07" -> "1e-7": no leading zero in the exponent.
    std::string mant = text.substr(0, e);
    std::string sign = text.substr(e + 1, 1);
    std::string digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  // Expand "d.ddde+X" into plain notation.
  std::string mant = text.substr(0, e);
  const int exp = std::stoi(text.substr(e + 1));
  bool negative = false;
  if (!mant.empty() && mant[0] == '-') {
    negative = true;
    mant.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in `digits`
  const size_t dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

Result<void> Writer::Double(double v) {
  if (!std::isfinite(v)) return Failure(Errorf("unsupported number {}", v));
  BeforeValue();
  out_ += FormatDouble(v);
  return Ok();
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

Result<void> Writer::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return Ok();
  }
  // The separator goes before the text, and both come off again when the
  // text is refused.
  const size_t start = out_.size();
  const bool need_comma = need_comma_;
  const bool after_key = after_key_;
  BeforeValue();
  if (auto r = CheckAndAppendCompact(out_, json); !r) {
    out_.resize(start);
    need_comma_ = need_comma;
    after_key_ = after_key;
    return Failure(WithMessage(r.error(), "invalid raw JSON"));
  }
  return Ok();
}

}  // namespace vivodareze::json
