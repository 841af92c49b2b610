// Finding the first byte of a small set in a text: where a JSON string's
// plain run ends (a quote, a backslash, a control character), where a
// writer must escape, where the framing of JSON text may change. Most texts
// are mostly such runs, so they are looked at sixteen bytes at a time where
// the processor's vectors allow (see platform/runtime/vector_code.h), and a
// byte at a time otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/runtime/vector_code.h"

#if VZ_X86
#include <emmintrin.h>
#endif

namespace vivodareze::strings {

// The bytes a search stops at; a set is an or of these.
enum Stop : unsigned {
  kQuote = 1u << 0,      // "
  kBackslash = 1u << 1,  // a backslash
  kControl = 1u << 2,    // below 0x20
  kHigh = 1u << 3,       // from 0x80 on
  kSlash = 1u << 4,      // /
  kMarkup = 1u << 5,     // < > &
  kE2 = 1u << 6,         // 0xE2, the first byte of U+2028 and U+2029
  kBracket = 1u << 7,    // { } [ ]
};

// A JSON string's plain run ends at these.
inline constexpr unsigned kStringStops = kQuote | kBackslash | kControl;

constexpr bool IsStop(unsigned set, unsigned char c) {
  return ((set & kQuote) != 0 && c == '"') || ((set & kBackslash) != 0 && c == '\\') ||
         ((set & kControl) != 0 && c < 0x20) || ((set & kHigh) != 0 && c >= 0x80) ||
         ((set & kSlash) != 0 && c == '/') || ((set & kMarkup) != 0 && (c == '<' || c == '>' || c == '&')) ||
         ((set & kE2) != 0 && c == 0xE2) || ((set & kBracket) != 0 && (c == '{' || c == '}' || c == '[' || c == ']'));
}

template <unsigned kSet>
inline constexpr std::array<bool, 256> kStopTable = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = IsStop(kSet, static_cast<unsigned char>(c));
  return t;
}();

// The first byte of the set in [p, end), or end: a byte at a time.
template <unsigned kSet>
const char* FindStopPlain(const char* p, const char* end) {
  while (p < end && !kStopTable<kSet>[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

#if VZ_X86
// The bytes of v in the set.
template <unsigned kSet>
inline __m128i StopBytes(__m128i v) {
  auto eq = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i hit = _mm_setzero_si128();
  if constexpr ((kSet & kControl) != 0 && (kSet & kHigh) != 0) {
    // Below 0x20 as signed bytes: the control bytes and every byte from 0x80 on.
    hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  } else if constexpr ((kSet & kControl) != 0) {
    // v <= 0x1F as unsigned bytes: exactly where max(v, 0x1F) == 0x1F.
    const __m128i control = _mm_set1_epi8(0x1F);
    hit = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
  } else if constexpr ((kSet & kHigh) != 0) {
    hit = _mm_cmplt_epi8(v, _mm_setzero_si128());
  }
  if constexpr ((kSet & kQuote) != 0) hit = _mm_or_si128(hit, eq('"'));
  if constexpr ((kSet & kBackslash) != 0) hit = _mm_or_si128(hit, eq('\\'));
  if constexpr ((kSet & kSlash) != 0) hit = _mm_or_si128(hit, eq('/'));
  if constexpr ((kSet & kMarkup) != 0) hit = _mm_or_si128(hit, _mm_or_si128(eq('<'), _mm_or_si128(eq('>'), eq('&'))));
  if constexpr ((kSet & kE2) != 0) hit = _mm_or_si128(hit, eq(static_cast<char>(0xE2)));
  if constexpr ((kSet & kBracket) != 0) {
    // '[' and ']' differ from '{' and '}' only in bit 0x20.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                         _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
  }
  return hit;
}
#endif

// The first byte of the set in [p, end), or end. Most runs are short
// (names, keys, revisions), so the first sixteen bytes are looked at alone;
// a longer run (a document's text, a queue message) 64 bytes per test.
template <unsigned kSet>
const char* FindStop(const char* p, const char* end) {
#if VZ_X86
  const auto stops = [](const char* at) {
    return StopBytes<kSet>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  };
  if (end - p >= 16) {
    if (const int mask = _mm_movemask_epi8(stops(p)); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  for (; end - p >= 64; p += 64) {
    const __m128i a = stops(p), b = stops(p + 16), c = stops(p + 32), d = stops(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    return p + __builtin_ctzll(mask);
  }
  for (; end - p >= 16; p += 16) {
    if (const int mask = _mm_movemask_epi8(stops(p)); mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  return FindStopPlain<kSet>(p, end);
}

// The place of the first byte of the set among the n < 16 bytes at p, or
// n, for a short text inside a larger one: the caller knows that sixteen
// bytes from p can be read, and only the first n count.
template <unsigned kSet>
std::size_t FindStopShort(const char* p, std::size_t n) {
#if VZ_X86
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(StopBytes<kSet>(_mm_loadu_si128(
                        reinterpret_cast<const __m128i*>(p))))) &
                    ((1u << n) - 1);
  return mask == 0 ? n : static_cast<std::size_t>(__builtin_ctz(mask));
#else
  return static_cast<std::size_t>(FindStopPlain<kSet>(p, p + n) - p);
#endif
}

}  // namespace vivodareze::strings
