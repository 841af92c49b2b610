#include "platform/jsonscan/string_end.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

#if VZ_X86
#include <immintrin.h>
#endif

namespace vivodareze::jsonscan {
namespace {

// The string is checked for UTF-8 in slices of this many bytes, each right
// after it was scanned, while it is still in the cache.
constexpr std::ptrdiff_t kSlice = 16 << 10;

bool IsUTF8(const char* begin, const char* end) {
  return IsASCII(begin, end) || simdjson::validate_utf8(begin, static_cast<std::size_t>(end - begin));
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
  *ascii = IsASCII(cut, to);
  return true;
}

// The position in a 64-byte block of the first byte that ends the string
// (a quote no backslash escapes) or spoils it (a control character,
// escaped or not), or 64. *carry says whether the block's first byte is
// escaped, and becomes the same for the next block: runs of escapes are
// followed by their masks, with no step per escape. The escapes before that
// byte are added to *escapes (each escape has one escaped byte, the one
// after its backslash, which these masks mark).
inline int StringStop(std::uint64_t quote, std::uint64_t backslash, std::uint64_t control, std::uint64_t* carry,
                      std::size_t* escapes) {
  const std::uint64_t escaped = EscapedBytes(backslash, carry);
  const std::uint64_t stop = (quote & ~escaped) | control;
  const int at = stop == 0 ? 64 : __builtin_ctzll(stop);
  const std::uint64_t before = at == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << at) - 1;
  *escapes += static_cast<std::size_t>(__builtin_popcountll(escaped & before));
  return at;
}

// Follows a string through the whole 64-byte blocks of [p, stop) (a
// multiple of 64 bytes): the byte StringStop finds, or stop. A byte from
// 0x80 on among the blocks looked at clears *ascii; the escapes passed are
// added to *escapes.
using StringBlocksFn = const char* (*)(const char* p, const char* stop, std::uint64_t* carry, bool* ascii,
                                       std::size_t* escapes);

const char* StringBlocksPlain(const char* p, const char* stop, std::uint64_t* carry, bool* ascii,
                              std::size_t* escapes) {
  unsigned char high = 0;
  for (; p < stop; p += 64) {
    for (int k = 0; k < 64; ++k) high |= static_cast<unsigned char>(p[k]);
    const BlockMasks m = Masks64Plain(p);
    if (const int at = StringStop(m.quote, m.backslash, m.control, carry, escapes); at != 64) {
      if (high >= 0x80) *ascii = false;
      return p + at;
    }
  }
  if (high >= 0x80) *ascii = false;
  return stop;
}

#if VZ_X86
const char* StringBlocksSSE2(const char* p, const char* stop, std::uint64_t* carry, bool* ascii,
                             std::size_t* escapes) {
  __m128i high = _mm_setzero_si128();
  for (; p < stop; p += 64) {
    for (int k = 0; k < 4; ++k) high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)));
    const BlockMasks m = Masks64(p);
    if (const int at = StringStop(m.quote, m.backslash, m.control, carry, escapes); at != 64) {
      if (_mm_movemask_epi8(high) != 0) *ascii = false;
      return p + at;
    }
  }
  if (_mm_movemask_epi8(high) != 0) *ascii = false;
  return stop;
}

[[gnu::target("avx2")]] inline std::uint64_t Bits(__m256i low, __m256i high) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(low))) |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(high))) << 32;
}

[[gnu::target("avx2")]] const char* StringBlocksAVX2(const char* p, const char* stop, std::uint64_t* carry,
                                                     bool* ascii, std::size_t* escapes) {
  const __m256i control = _mm256_set1_epi8(0x1F);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i slash = _mm256_set1_epi8('\\');
  __m256i high = _mm256_setzero_si256();
  for (; p < stop; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
    const __m256i qa = _mm256_cmpeq_epi8(a, quote), qb = _mm256_cmpeq_epi8(b, quote);
    const __m256i sa = _mm256_cmpeq_epi8(a, slash), sb = _mm256_cmpeq_epi8(b, slash);
    const __m256i ca = _mm256_cmpeq_epi8(_mm256_max_epu8(a, control), control);
    const __m256i cb = _mm256_cmpeq_epi8(_mm256_max_epu8(b, control), control);
    // Plain text, the most of a piece, is passed with no mask taken.
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(qa, qb), _mm256_or_si256(sa, sb)),
                                        _mm256_or_si256(ca, cb));
    if (*carry == 0 && _mm256_testz_si256(any, any)) continue;
    const int at = StringStop(Bits(qa, qb), Bits(sa, sb), Bits(ca, cb), carry, escapes);
    if (at != 64) {
      if (_mm256_movemask_epi8(high) != 0) *ascii = false;
      return p + at;
    }
  }
  if (_mm256_movemask_epi8(high) != 0) *ascii = false;
  return stop;
}
#endif

// SkipString with the given way through the blocks.
SkippedString Skip(const char* open, const char* end, StringBlocksFn blocks) {
  const char* p = open + 1;
  const char* checked = p;
  std::uint64_t carry = 0;
  bool ascii = true;
  std::size_t escapes = 0;
  // The byte that stopped the scan: the closing quote, or a control
  // character.
  auto stopped = [&](const char* at) -> SkippedString {
    if (*at != '"' || !(ascii || IsUTF8(checked, at))) return {};
    return {.next = at + 1, .text_bound = static_cast<std::size_t>(at - (open + 1)) - escapes};
  };
  while (end - p >= 64) {
    const char* const stop = end - p > kSlice ? p + kSlice : p + (end - p) / 64 * 64;
    const char* q = blocks(p, stop, &carry, &ascii, &escapes);
    if (q != stop) return stopped(q);
    p = stop;
    if (p < end && !CheckSlice(&checked, p, &ascii)) return {};
  }
  // The last bytes, padded with spaces (which neither end nor spoil a
  // string) to a block; no stop among them: the string is not closed.
  char tail[64];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, p, static_cast<std::size_t>(end - p));
  const char* q = blocks(tail, tail + sizeof tail, &carry, &ascii, &escapes);
  if (q - tail >= end - p) return {};
  return stopped(p + (q - tail));
}

StringBlocksFn WayOf(FrameBlocksWay way) {
#if VZ_X86
  switch (way) {
    case FrameBlocksWay::kPlain: return StringBlocksPlain;
    case FrameBlocksWay::kSSE2: return StringBlocksSSE2;
    case FrameBlocksWay::kAVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? StringBlocksAVX2 : nullptr;
    case FrameBlocksWay::kAVX512: return nullptr;
  }
  return nullptr;
#else
  return way == FrameBlocksWay::kPlain ? StringBlocksPlain : nullptr;
#endif
}

StringBlocksFn BestStringBlocks() {
  for (FrameBlocksWay way : {FrameBlocksWay::kAVX2, FrameBlocksWay::kSSE2}) {
    if (StringBlocksFn blocks = WayOf(way)) return blocks;
  }
  return StringBlocksPlain;
}

}  // namespace

SkippedString SkipString(const char* open, const char* end) {
  static const StringBlocksFn blocks = BestStringBlocks();
  return Skip(open, end, blocks);
}

std::optional<SkippedString> SkipStringWith(FrameBlocksWay way, const char* open, const char* end) {
  const StringBlocksFn blocks = WayOf(way);
  if (blocks == nullptr) return std::nullopt;
  return Skip(open, end, blocks);
}

}  // namespace vivodareze::jsonscan
