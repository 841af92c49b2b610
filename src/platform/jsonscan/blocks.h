// Finding the bytes that shape JSON text, many at a time: the framing scan
// of a body, the member scanner and the string decoder share these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/runtime/vector_code.h"
#include "platform/strings/stops.h"

#if VZ_X86
#include <emmintrin.h>
#endif

namespace vivodareze::jsonscan {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

// A byte that goes on a UTF-8 character rather than beginning one.
inline bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

#if VZ_X86
// Bytes of v that are control characters (<= 0x1F): exactly where
// max(v, 0x1F) == 0x1F.
inline __m128i ControlBytes(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
}

// The bytes of v that are a quote, a backslash or a control character.
inline __m128i InStringStops(__m128i v) { return strings::StopBytes<strings::kStringStops>(v); }
#endif

// The first byte at or after p that may change the framing outside a
// string: a quote or a bracket, or a backslash, which cannot stand there.
inline const char* NextOutsideString(const char* p, const char* end) {
  return strings::FindStop<strings::kQuote | strings::kBackslash | strings::kBracket>(p, end);
}

// The first quote, backslash or control character at or after p: what
// ends, escapes or spoils a string.
inline const char* NextInString(const char* p, const char* end) {
  return strings::FindStop<strings::kStringStops>(p, end);
}

// Whether every byte of [p, end) is ASCII (and so the text is UTF-8).
inline bool IsASCII(const char* p, const char* end) { return strings::FindStop<strings::kHigh>(p, end) == end; }

// The bytes of a 64-byte block that matter to the framing, as bit masks
// (bit i for byte i), from one load of each 16 bytes.
struct BlockMasks {
  std::uint64_t backslash = 0;
  std::uint64_t quote = 0;
  std::uint64_t bracket = 0;  // '[' and ']' differ from '{' and '}' only in bit 0x20
  std::uint64_t control = 0;
};

// Masks64 a byte at a time.
inline BlockMasks Masks64Plain(const char* p) {
  BlockMasks m;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    m.backslash |= static_cast<std::uint64_t>(c == '\\') << i;
    m.quote |= static_cast<std::uint64_t>(c == '"') << i;
    m.bracket |= static_cast<std::uint64_t>((c | 0x20) == '{' || (c | 0x20) == '}') << i;
    m.control |= static_cast<std::uint64_t>(c < 0x20) << i;
  }
  return m;
}

inline BlockMasks Masks64(const char* p) {
#if VZ_X86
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
#else
  return Masks64Plain(p);
#endif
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

// The same with 16-byte vectors, whatever the processor has (the plain
// C++ way where the vector code is not built).
void PlainBlocksSSE2(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out);
// The same a byte at a time.
void PlainBlocksPlain(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out);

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

// The same, one given way; false when the processor lacks it or the build
// has no vector code. (The 64-byte way is for measuring on other processors;
// FrameBlocks does not choose it.)
enum class FrameBlocksWay { kPlain, kSSE2, kAVX2, kAVX512 };
bool FrameBlocksWith(FrameBlocksWay way, const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out);

}  // namespace vivodareze::jsonscan
