// Finding the bytes that shape JSON text, many at a time: the framing scan
// of a body, the member scanner and the string decoder share these.
#pragma once

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace vivodareze::jsonscan {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

// Bytes of v that are control characters (<= 0x1F): exactly where
// max(v, 0x1F) == 0x1F.
inline __m128i ControlBytes(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
}

// The first byte at or after p that may change the framing outside a
// string: a quote or a bracket ('[' and ']' differ from '{' and '}' only
// in bit 0x20), or a backslash, which cannot stand there. Sixteen bytes at
// a time.
inline const char* NextOutsideString(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i f = _mm_or_si128(v, fold);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(mask);
  }
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"' || c == '\\' || (c | 0x20) == '{' || (c | 0x20) == '}') return p;
  }
  return end;
}

// The bytes of v that are a quote, a backslash or a control character.
inline __m128i InStringStops(__m128i v) {
  return _mm_or_si128(ControlBytes(v),
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

// The first quote, backslash or control character at or after p: what
// ends, escapes or spoils a string. Most strings are short (names, keys,
// revisions), so the first sixteen bytes are looked at alone; a string
// longer than that (a document's text, a queue message) is looked at 64
// bytes per test.
inline const char* NextInString(const char* p, const char* end) {
  const auto stops = [](const char* at) {
    return InStringStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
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
  for (; p < end; ++p) {
    if (*p == '"' || *p == '\\' || IsControl(*p)) return p;
  }
  return end;
}

// Whether every byte of [p, end) is ASCII (and so the text is UTF-8).
inline bool IsASCII(const char* p, const char* end) {
  __m128i any = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (_mm_movemask_epi8(any) != 0) return false;
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// The bytes of a 64-byte block that matter to the framing, as bit masks
// (bit i for byte i), from one load of each 16 bytes.
struct BlockMasks {
  std::uint64_t backslash = 0;
  std::uint64_t quote = 0;
  std::uint64_t bracket = 0;  // '[' and ']' differ from '{' and '}' only in bit 0x20
  std::uint64_t control = 0;
};

inline BlockMasks Masks64(const char* p) {
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20);
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i f = _mm_or_si128(v, fold);
    auto bits = [&](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
    };
    m.backslash |= bits(_mm_cmpeq_epi8(v, slash));
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.bracket |= bits(_mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
    m.control |= bits(ControlBytes(v));
  }
  return m;
}

// Masks64 with the vectors FrameBlocks uses.
BlockMasks WideMasks64(const char* p);

// Bit i set for each byte that an odd run of backslashes before it
// escapes; *carry says whether the first byte of the block is escaped and
// becomes the same for the next block.
inline std::uint64_t EscapedBytes(std::uint64_t backslash, std::uint64_t* carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~*carry;  // an escaped backslash starts nothing
  const std::uint64_t follows_escape = backslash << 1 | *carry;
  const std::uint64_t odd_starts = backslash & ~kEven & ~follows_escape;
  std::uint64_t even_runs = 0;
  *carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows_escape;
}

// Bit i set where an odd number of the bits up to and including i are set.
inline std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// A 64-byte block as the compact plain-array scan reads it (bit i for byte
// i), for text with no backslash, where every quote opens or closes a
// string: its quotes, its strings (each from its opening quote up to its
// closing one), the bytes outside strings that can stand in an array of
// flat objects of texts and nulls written without white space, and any
// other byte outside strings.
struct PlainBlock {
  std::uint64_t quote = 0;
  std::uint64_t strings = 0;
  std::uint64_t open_brace = 0;
  std::uint64_t close_brace = 0;
  std::uint64_t comma = 0;
  std::uint64_t colon = 0;
  std::uint64_t n = 0;  // which starts a null
  std::uint64_t other = 0;
  std::uint64_t spoiled = 0;  // backslashes and control characters, anywhere
  std::uint64_t first = 0;    // bytes that are one of PlainScan::firsts, anywhere
};

// Where the scan of blocks stands between two calls, and what it looks for.
struct PlainScan {
  char firsts[4] = {};  // bytes PlainBlock::first marks
  int first_count = 0;
  std::uint64_t in_string = 0;    // all ones when the next block starts inside a string
  std::uint64_t open_braces = 0;  // open braces outside strings so far
};

// The n blocks from p into out, from where *scan says the first one starts;
// leaves *scan where the block after them starts. Uses 32-byte vectors where
// the processor has AVX2, else 16-byte ones.
void PlainBlocks(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out);

// The same with 16-byte vectors, whatever the processor has.
void PlainBlocksSSE2(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out);

// Where the framing of blocks stands between two calls.
struct BlockCarry {
  std::uint64_t escaped = 0;  // 1 when the next block's first byte is escaped (EscapedBytes)
  std::uint64_t inside = 0;   // all ones when the next block starts inside a string
};

// A 64-byte block as the framing follows it (bit i for byte i): its
// brackets outside strings, its backslashes outside strings (which no JSON
// text has), and those together with the control characters inside strings:
// the bytes that make the text wrong.
struct FramedBlock {
  std::uint64_t bracket = 0;
  std::uint64_t stray = 0;
  std::uint64_t bad = 0;
};

// Frames the n blocks from p into out, from where *carry says the first one
// starts, and leaves *carry where the block after them starts. Past a stray
// backslash the quotes mean nothing: the blocks after the first bad byte
// are framed, but not as anything. Uses 32-byte vectors where the processor
// has AVX2, else 16-byte ones.
void FrameBlocks(const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out);

// The same, one given way; false when the processor lacks it. (The 64-byte
// way is for measuring on other processors; FrameBlocks does not choose it.)
enum class FrameBlocksWay { kSSE2, kAVX2, kAVX512 };
bool FrameBlocksWith(FrameBlocksWay way, const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out);

}  // namespace vivodareze::jsonscan
