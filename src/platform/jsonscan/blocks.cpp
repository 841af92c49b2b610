#include "platform/jsonscan/blocks.h"

#include <immintrin.h>

namespace vivodareze::jsonscan {
namespace {

// The same as PrefixXor, in one carry-less multiplication by all ones.
[[gnu::target("pclmul")]] inline std::uint64_t PrefixXorClmul(std::uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The bits of a 32-byte movemask, as those of the k-th half of a block.
inline std::uint64_t Bits32(int mask, int k) {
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
    const __m256i f = _mm256_or_si256(v, fold);
    m.backslash |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, slash)), k);
    m.quote |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)), k);
    m.bracket |=
        Bits32(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(f, open), _mm256_cmpeq_epi8(f, close))), k);
    m.control |= Bits32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control)), k);
  }
  return m;
}

void FrameBlocksSSE2(const char* p, std::size_t n, std::uint64_t* carry, FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64(p);
    const std::uint64_t escaped = EscapedBytes(m.backslash, carry);
    out[i] = {PrefixXor(m.quote & ~escaped), m.bracket, m.backslash, m.control};
  }
}

[[gnu::target("avx2,pclmul")]] void FrameBlocksAVX2(const char* p, std::size_t n, std::uint64_t* carry,
                                                     FramedBlock* out) {
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    const BlockMasks m = Masks64Avx2(p);
    const std::uint64_t escaped = EscapedBytes(m.backslash, carry);
    out[i] = {PrefixXorClmul(m.quote & ~escaped), m.bracket, m.backslash, m.control};
  }
}

using FrameBlocksFn = void (*)(const char*, std::size_t, std::uint64_t*, FramedBlock*);

bool HasAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}

}  // namespace

void FrameBlocks(const char* p, std::size_t n, std::uint64_t* carry, FramedBlock* out) {
  static const FrameBlocksFn best = HasAVX2() ? FrameBlocksAVX2 : FrameBlocksSSE2;
  best(p, n, carry, out);
}

bool FrameBlocksWith(FrameBlocksWay way, const char* p, std::size_t n, std::uint64_t* carry, FramedBlock* out) {
  switch (way) {
    case FrameBlocksWay::kSSE2: FrameBlocksSSE2(p, n, carry, out); return true;
    case FrameBlocksWay::kAVX2:
      if (!HasAVX2()) return false;
      FrameBlocksAVX2(p, n, carry, out);
      return true;
  }
  return false;
}

}  // namespace vivodareze::jsonscan
