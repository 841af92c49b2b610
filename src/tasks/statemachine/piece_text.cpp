#include "tasks/statemachine/piece_text.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "platform/jsonscan/blocks.h"
#include "platform/jsonscan/unescape.h"

namespace vivodareze::tasks::statemachine {
namespace {

// The string is checked for UTF-8 in slices of this many bytes, each right
// after it was scanned, while it is still in the cache.
constexpr std::ptrdiff_t kSlice = 16 << 10;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsUTF8(const char* begin, const char* end) {
  return jsonscan::IsASCII(begin, end) || simdjson::validate_utf8(begin, static_cast<std::size_t>(end - begin));
}

// Checks [*checked, to) for UTF-8 once it has grown to a slice, up to the
// start of the character `to` falls in (no character spans the cut, so the
// slices' verdicts are the whole text's). *ascii says that no byte from
// 0x80 on was seen since *checked; after a check it says so of what is left
// past the cut.
bool CheckSlice(const char** checked, const char* to, bool* ascii) {
  if (to - *checked < kSlice) return true;
  const char* cut = to;
  while (cut > *checked && IsContinuation(*cut)) --cut;
  if (!*ascii && !simdjson::validate_utf8(*checked, static_cast<std::size_t>(cut - *checked))) return false;
  *checked = cut;
  *ascii = jsonscan::IsASCII(cut, to);
  return true;
}

// The first quote, backslash or control character in [p, end), or end; a
// byte from 0x80 on among the bytes looked at (some past the one answered)
// clears *ascii. The bytes are looked at once, 64 per test, with 32-byte
// vectors where the processor has them (a piece is tens of MiB); else the
// slice is looked at twice while it is in the cache.
using ScanFn = const char* (*)(const char* p, const char* end, bool* ascii);

const char* ScanPlain(const char* p, const char* end, bool* ascii) {
  const char* stop = jsonscan::NextInString(p, end);
  if (!jsonscan::IsASCII(p, stop)) *ascii = false;
  return stop;
}

[[gnu::target("avx2")]] inline __m256i StopsAVX2(__m256i v) {
  const __m256i control = _mm256_set1_epi8(0x1F);
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control),
                         _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
}

[[gnu::target("avx2")]] const char* ScanAVX2(const char* p, const char* end, bool* ascii) {
  __m256i high = _mm256_setzero_si256();
  for (; end - p >= 64; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
    const __m256i sa = StopsAVX2(a), sb = StopsAVX2(b);
    if (_mm256_testz_si256(_mm256_or_si256(sa, sb), _mm256_or_si256(sa, sb))) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(sa))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(sb))) << 32;
    if (_mm256_movemask_epi8(high) != 0) *ascii = false;
    return p + __builtin_ctzll(mask);
  }
  if (_mm256_movemask_epi8(high) != 0) *ascii = false;
  return ScanPlain(p, end, ascii);
}

ScanFn BestScan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? ScanAVX2 : ScanPlain;
}

inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(char* w, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }

// Copies the bytes from p up to the first quote, backslash or control
// character (or end) to *w, and answers where that byte is. Blocks are
// stored whole before they are looked at: the room past *w holds (the
// decoded text is never longer than the string), and what lands past the
// stop is written over by what follows it.
const char* CopyToStop(const char* p, const char* end, char** w) {
  char* out = *w;
  auto done = [&](const char* stop) {
    *w = out + (stop - p);
    return stop;
  };
  const char* q = p;
  if (end - q >= 16) {
    const __m128i v = Load(q);
    Store(out, v);
    if (const int mask = _mm_movemask_epi8(jsonscan::InStringStops(v)); mask != 0) return done(q + __builtin_ctz(mask));
    q += 16;
  }
  for (; end - q >= 64; q += 64) {
    const __m128i a = Load(q), b = Load(q + 16), c = Load(q + 32), d = Load(q + 48);
    char* const at = out + (q - p);
    Store(at, a);
    Store(at + 16, b);
    Store(at + 32, c);
    Store(at + 48, d);
    const __m128i sa = jsonscan::InStringStops(a), sb = jsonscan::InStringStops(b);
    const __m128i sc = jsonscan::InStringStops(c), sd = jsonscan::InStringStops(d);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(sa, sb), _mm_or_si128(sc, sd))) == 0) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sa))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sb))) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sc))) << 32 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sd))) << 48;
    return done(q + __builtin_ctzll(mask));
  }
  const char* stop = jsonscan::NextInString(q, end);
  std::memcpy(out + (q - p), q, static_cast<std::size_t>(stop - q));
  return done(stop);
}

// Whether the \u escape at p (with at least six bytes) is the high half of a
// surrogate pair (\uD800 to \uDBFF), which a second escape completes.
bool HighSurrogate(const char* p) {
  const char a = p[2], b = p[3];
  return (a == 'd' || a == 'D') && ((b >= '8' && b <= '9') || (b >= 'a' && b <= 'b') || (b >= 'A' && b <= 'B'));
}

// Decodes [p, end) into w as jsonscan::AppendUnescaped does; null at any
// fault (the caller has that function word it). A \u escape, rare in a
// piece, is decoded by that function on its own.
char* Decode(const char* p, const char* end, char* w) {
  for (;;) {
    const char* s = CopyToStop(p, end, &w);
    if (s == end) return w;
    if (*s != '\\' || end - s < 2) return nullptr;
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
      default: return nullptr;
    }
    if (end - s < 6) return nullptr;
    const std::ptrdiff_t length = HighSurrogate(s) && end - s >= 12 ? 12 : 6;
    char quoted[14];
    quoted[0] = '"';
    std::memcpy(quoted + 1, s, static_cast<std::size_t>(length));
    quoted[length + 1] = '"';
    std::string one;  // at most four bytes: no allocation
    if (!jsonscan::AppendUnescaped(std::string_view(quoted, static_cast<std::size_t>(length + 2)), one)) return nullptr;
    std::memcpy(w, one.data(), one.size());
    w += one.size();
    p = s + length;
  }
}

}  // namespace

const char* SkipPieceString(const char* open, const char* end) {
  static const ScanFn scan = BestScan();
  const char* p = open + 1;
  const char* checked = p;
  bool ascii = true;
  for (;;) {
    const char* const slice_end = end - p > kSlice ? p + kSlice : end;
    const char* q = scan(p, slice_end, &ascii);
    if (q == slice_end) {
      if (q == end || !CheckSlice(&checked, q, &ascii)) return nullptr;
      p = q;
      continue;
    }
    if (*q == '"') return ascii || IsUTF8(checked, q) ? q + 1 : nullptr;
    if (*q != '\\' || end - q < 2 || jsonscan::IsControl(q[1])) return nullptr;
    // The escaped byte is past what the scan looked at.
    if (static_cast<unsigned char>(q[1]) >= 0x80) ascii = false;
    p = q + 2;
    if (p < end && !CheckSlice(&checked, p, &ascii)) return nullptr;
  }
}

Result<void> AppendPieceText(std::string_view quoted, std::string& out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return jsonscan::AppendUnescaped(quoted, out);
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  const std::size_t old = out.size();
  bool decoded = true;
  out.resize_and_overwrite(old + body.size(), [&](char* buf, std::size_t) {
    char* w = Decode(body.data(), body.data() + body.size(), buf + old);
    decoded = w != nullptr;
    return decoded ? static_cast<std::size_t>(w - buf) : old;
  });
  // A fault is rare: the plain decoder finds it again and words it.
  if (!decoded) return jsonscan::AppendUnescaped(quoted, out);
  return Ok();
}

}  // namespace vivodareze::tasks::statemachine
