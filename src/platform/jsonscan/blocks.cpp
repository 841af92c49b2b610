/*
 * Turns JSON text into bit masks, 64 bytes at a time, with bit k of a mask standing for byte k of
 * its block. One family of functions frames blocks for brackets and faults and honours backslash
 * escapes; the other marks the bytes of plain text and only reports where a backslash or control
 * character spoils that reading. Both find strings by a prefix-xor over the quotes and hand the
 * open-string state to the next block through the caller's carry or scan, so blocks must be given
 * in text order with the same state object. Scalar, SSE2, AVX2 and AVX-512 versions share the same
 * final mask arithmetic, and the public entry points pick a version by processor once, on first
 * use.
 */
#include "platform/jsonscan/blocks.h"

#if VZ_X86
#include <immintrin.h>
#endif

namespace vivodareze::jsonscan {
namespace {

// The quotes of a block that open or close a string. Most blocks hold no
// backslash, and none is escaped then.
inline std::uint64_t UnescapedQuotes(const BlockMasks& m, BlockCarry* carry) {
  // The carry counts too: a backslash ending the block before can escape this block's first byte
  // even when this block holds no backslash. With both zero, the carry is already right for the
  // next block and needs no update.
  if ((m.backslash | carry->escaped) == 0) return m.quote;
  return m.quote & ~EscapedBytes(m.backslash, &carry->escaped);
}

// The block framed, from its bytes inside strings as if it started outside
// one (the prefix-xor of its unescaped quotes).
inline FramedBlock Framed(const BlockMasks& m, std::uint64_t inside, BlockCarry* carry) {
  // The carry is all ones or zero, so the xor flips the whole block when it starts inside a
  // string. With one quote at bit 5, the prefix-xor sets bits 5 to 63; after the flip bits 0 to 4
  // are inside, and the string ends at the quote.
  inside ^= carry->inside;
  // The arithmetic shift spreads bit 63 over the word: all ones if the block ends inside a string,
  // else zero.
  carry->inside = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  const std::uint64_t stray = m.backslash & ~inside;
  // Brackets inside strings are dropped here. The last mask joins both faults, so one test for
  // zero tells whether the block has any; the stray backslashes are also kept apart to tell the
  // two kinds from each other.
  return {m.bracket & ~inside, stray, stray | (m.control & inside)};
}

// Reads exactly 64 * n bytes, so the caller keeps a shorter tail back. With n zero nothing is read
// and the carry stays as it was.
void FrameBlocksPlain(const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64Plain(p);
    out[i] = Framed(m, PrefixXor(UnescapedQuotes(m, carry)), carry);
  }
}

// The bytes a PlainBlock marks outside strings, in the order of Plain().
constexpr char kPlainBytes[] = {'"', '{', '}', ',', ':', 'n'};

// The block from the masks of kPlainBytes (in their order) and its strings.
inline PlainBlock Plain(const std::uint64_t (&bytes)[6], std::uint64_t strings, std::uint64_t spoiled,
                        std::uint64_t first) {
  // The prefix-xor covers an opening quote but not the closing one: quotes at bits 2 and 5 give
  // bits 2 to 4. Removing the quotes as well keeps the closing one from being counted among the
  // other bytes outside strings.
  const std::uint64_t outside = ~strings & ~bytes[0];
  // The indexes follow kPlainBytes, so a change of order there must be made here too.
  const std::uint64_t lb = bytes[1] & outside, rb = bytes[2] & outside, comma = bytes[3] & outside,
                      colon = bytes[4] & outside, n = bytes[5] & outside;
  return {bytes[0], strings, lb, rb, comma, colon, n, outside & ~(lb | rb | comma | colon | n), spoiled, first};
}

// The strings of a block from its quotes, carried over from the block before.
inline std::uint64_t Strings(std::uint64_t inside, PlainScan* scan) {
  // No escapes are resolved here: a quote after a backslash flips the state like any other. From
  // such a place on the string mask may be wrong, and the backslash's bit in the spoiled mask is
  // what tells the caller.
  inside ^= scan->in_string;
  scan->in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  return inside;
}

using FrameBlocksFn = void (*)(const char*, std::size_t, BlockCarry*, FramedBlock*);
using PlainBlocksFn = void (*)(const char*, std::size_t, PlainScan*, PlainBlock*);
using MasksFn = BlockMasks (*)(const char*);

#if VZ_X86
// The same as PrefixXor, in one carry-less multiplication by all ones.
[[gnu::target("pclmul")]] inline std::uint64_t PrefixXorClmul(std::uint64_t x) {
  // Without carries, bit i of the product's low half is the xor of bits 0 to i of x, so 0b100100
  // gives 0b011100. The high half is not needed.
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The bits of a 32-byte movemask, as those of the k-th half of a block.
inline std::uint64_t Bits32(int mask, int k) {
  // The step through uint32_t prevents sign extension: a match at byte 31 makes the mask negative,
  // and widening it directly would also set bits 32 to 63, which belong to the other half.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(mask)) << (32 * k);
}

// Masks64 over 32 bytes at a time.
[[gnu::target("avx2")]] inline BlockMasks Masks64Avx2(const char* p) {
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i control = _mm256_set1_epi8(0x1F);
  BlockMasks m;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    // Setting bit 0x20 turns '[' (0x5B) into '{' (0x7B) and ']' (0x5D) into '}' (0x7D), and no
    // other byte maps to these two, so two comparisons find four brackets.
    const __m256i f = _mm256_or_si256(v, fold);
    m.backslash |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, slash)), k);
    m.quote |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)), k);
    m.bracket |=
        Bits32(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(f, open), _mm256_cmpeq_epi8(f, close))), k);
    // AVX2 has no unsigned byte comparison. The unsigned maximum with 0x1F equals 0x1F just for
    // bytes up to 0x1F, so the bytes of multi-byte characters, 0x80 and above, are not taken for
    // control characters.
    m.control |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control)), k);
  }
  return m;
}

// Masks64 from one 64-byte load, each mask straight from one comparison.
[[gnu::target("avx512f,avx512bw")]] inline BlockMasks Masks64Avx512(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i f = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  BlockMasks m;
  m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  m.bracket = _mm512_cmpeq_epi8_mask(f, _mm512_set1_epi8('{')) | _mm512_cmpeq_epi8_mask(f, _mm512_set1_epi8('}'));
  m.control = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
  return m;
}

void FrameBlocksSSE2(const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64(p);
    // Has asks nothing of the processor for this way, so it must do without the carry-less
    // multiplication the wider ways use.
    out[i] = Framed(m, PrefixXor(UnescapedQuotes(m, carry)), carry);
  }
}

[[gnu::target("avx2,pclmul")]] void FrameBlocksAVX2(const char* p, std::size_t n, BlockCarry* carry,
                                                     FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64Avx2(p);
    out[i] = Framed(m, PrefixXorClmul(UnescapedQuotes(m, carry)), carry);
  }
}

[[gnu::target("avx512f,avx512bw,pclmul")]] void FrameBlocksAVX512(const char* p, std::size_t n, BlockCarry* carry,
                                                                  FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64Avx512(p);
    out[i] = Framed(m, PrefixXorClmul(UnescapedQuotes(m, carry)), carry);
  }
}

[[gnu::target("avx2")]] BlockMasks WideMasksAvx2(const char* p) { return Masks64Avx2(p); }

[[gnu::target("avx2,pclmul,popcnt")]] void PlainBlocksAVX2(const char* p, std::size_t n, PlainScan* scan,
                                                           PlainBlock* out) {
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    std::uint64_t bytes[6] = {}, spoiled = 0, first = 0;
    // Unrolled at -O2 as well: the loops' bounds are constants.
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      auto bits = [k](int mask) { return Bits32(mask, k); };
#pragma GCC unroll 6
      for (int c = 0; c < 6; ++c) {
        bytes[c] |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(kPlainBytes[c]))));
      }
      spoiled |= bits(_mm256_movemask_epi8(_mm256_or_si256(
          _mm256_cmpeq_epi8(v, slash), _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control))));
      // These bytes are marked wherever they stand, inside strings or out; the caller separates
      // them with the string mask.
      for (int f = 0; f < scan->first_count; ++f) {
        first |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(scan->firsts[f]))));
      }
    }
    out[i] = Plain(bytes, Strings(PrefixXorClmul(bytes[0]), scan), spoiled, first);
    // Counted after the strings are masked out, so a brace within a text adds nothing. The sum
    // keeps growing across calls until the caller resets it.
    scan->open_braces += static_cast<std::uint64_t>(__builtin_popcountll(out[i].open_brace));
  }
}

void PlainBlocksSSE2Way(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out) {
  const __m128i slash = _mm_set1_epi8('\\');
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    std::uint64_t bytes[6] = {}, spoiled = 0, first = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // Widened to 64 bits before the shift, which reaches 48 for the last quarter.
      auto bits = [k](int mask) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(mask)) << (16 * k); };
#pragma GCC unroll 6
      for (int c = 0; c < 6; ++c) bytes[c] |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(kPlainBytes[c]))));
      spoiled |= bits(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), ControlBytes(v))));
      for (int f = 0; f < scan->first_count; ++f) {
        first |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(scan->firsts[f]))));
      }
    }
    out[i] = Plain(bytes, Strings(PrefixXor(bytes[0]), scan), spoiled, first);
    scan->open_braces += static_cast<std::uint64_t>(__builtin_popcountll(out[i].open_brace));
  }
}
#endif  // VZ_X86

bool Has(FrameBlocksWay way) {
#if VZ_X86
  // Fills in what the checks below read; needed should this run during static initialisation,
  // before the runtime has done it.
  __builtin_cpu_init();
  switch (way) {
    case FrameBlocksWay::kPlain:
    case FrameBlocksWay::kSSE2: return true;
    // Both are asked for because the masks need AVX2 and the prefix-xor needs PCLMUL.
    case FrameBlocksWay::kAVX2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    case FrameBlocksWay::kAVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("pclmul");
  }
  return false;
#else
  return way == FrameBlocksWay::kPlain;
#endif
}

FrameBlocksFn Way(FrameBlocksWay way) {
#if VZ_X86
  switch (way) {
    case FrameBlocksWay::kPlain: return FrameBlocksPlain;
    case FrameBlocksWay::kSSE2: return FrameBlocksSSE2;
    case FrameBlocksWay::kAVX2: return FrameBlocksAVX2;
    case FrameBlocksWay::kAVX512: return FrameBlocksAVX512;
  }
#endif
  (void)way;
  return FrameBlocksPlain;
}

// The 64-byte way is not chosen: on the processors measured its fewer
// instructions cost more than they save, as the core lowers its clock for a
// while after 64-byte vector work and the rest of the reading thread then
// runs slower too (cursor reading 15-25 % more CPU time than with 32-byte
// vectors).
FrameBlocksFn Best() {
#if VZ_X86
  return Has(FrameBlocksWay::kAVX2) ? FrameBlocksAVX2 : FrameBlocksSSE2;
#else
  return FrameBlocksPlain;
#endif
}

// 32-byte vectors at most, as for FrameBlocks (Best).
MasksFn BestMasks() {
#if VZ_X86
  return Has(FrameBlocksWay::kAVX2) ? WideMasksAvx2 : Masks64;
#else
  return Masks64Plain;
#endif
}

PlainBlocksFn BestPlainBlocks() {
#if VZ_X86
  // PlainBlocksAVX2 is also built for popcnt, which Has does not check.
  return Has(FrameBlocksWay::kAVX2) && __builtin_cpu_supports("popcnt") ? PlainBlocksAVX2 : PlainBlocksSSE2Way;
#else
  return PlainBlocksPlain;
#endif
}

}  // namespace

BlockMasks WideMasks64(const char* p) {
  // Chosen on the first call, under the language's thread-safe initialisation of local statics;
  // later calls only go through the pointer.
  static const MasksFn best = BestMasks();
  return best(p);
}

void PlainBlocksPlain(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    std::uint64_t bytes[6] = {}, spoiled = 0, first = 0;
    for (int k = 0; k < 64; ++k) {
      const char c = p[k];
      const std::uint64_t bit = std::uint64_t{1} << k;
      for (int b = 0; b < 6; ++b) bytes[b] |= c == kPlainBytes[b] ? bit : 0;
      // The conditional applies to the whole "or", and the bit is set inside strings and out, so a
      // line break between tokens marks the block as well.
      spoiled |= c == '\\' || IsControl(c) ? bit : 0;
      for (int f = 0; f < scan->first_count; ++f) first |= c == scan->firsts[f] ? bit : 0;
    }
    out[i] = Plain(bytes, Strings(PrefixXor(bytes[0]), scan), spoiled, first);
    scan->open_braces += static_cast<std::uint64_t>(__builtin_popcountll(out[i].open_brace));
  }
}

void PlainBlocksSSE2(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out) {
#if VZ_X86
  PlainBlocksSSE2Way(p, n, scan, out);
#else
  PlainBlocksPlain(p, n, scan, out);
#endif
}

void PlainBlocks(const char* p, std::size_t n, PlainScan* scan, PlainBlock* out) {
  static const PlainBlocksFn best = BestPlainBlocks();
  best(p, n, scan, out);
}

void FrameBlocks(const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out) {
  static const FrameBlocksFn best = Best();
  best(p, n, carry, out);
}

bool FrameBlocksWith(FrameBlocksWay way, const char* p, std::size_t n, BlockCarry* carry, FramedBlock* out) {
  // Running a way the processor lacks would stop the program on an illegal instruction. On refusal
  // the carry and the output are left untouched.
  if (!Has(way)) return false;
  Way(way)(p, n, carry, out);
  return true;
}

}  // namespace vivodareze::jsonscan
