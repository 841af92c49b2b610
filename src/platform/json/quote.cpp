#include "platform/json/quote.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/json/utf8.h"
#include "platform/json/writer.h"
#include "platform/runtime/vector_code.h"

#if VZ_X86
#include <immintrin.h>
#endif

namespace vivodareze::json {
namespace {

// What becomes of each byte of a 64-byte block, one bit per byte. A byte
// that stops is not written as it stands: below 0x80 it becomes a backslash
// and a letter ('"', '\\', \b \t \n \f \r) unless it is one of those that
// become \u00XX; from 0x80 on it is part of a UTF-8 sequence (or not).
struct Block {
  uint64_t stops = 0;
  uint64_t unicode = 0;  // '<', '>', '&' and the bytes below 0x20 without a letter
  uint64_t high = 0;     // from 0x80 on
};

// The bits [from, to) of a block's mask (from <= to <= 64).
inline uint64_t Bits(unsigned from, unsigned to) {
  if (from >= to) return 0;
  const uint64_t below_to = to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  return below_to & (~uint64_t{0} << from);
}

// The escaped text of every byte below 0x80, in the first bytes of eight
// (written with one 8-byte store), and its length; and which bytes stand as
// they are.
struct Escapes {
  char text[128][8];
  uint8_t length[128];
  bool plain[256];
  static constexpr char Letter(int c) {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '\b': return 'b';
      case '\t': return 't';
      case '\n': return 'n';
      case '\f': return 'f';
      case '\r': return 'r';
      default: return 0;
    }
  }
  constexpr Escapes() : text(), length(), plain() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      if (const char letter = Letter(c); letter != 0) {
        text[c][0] = '\\';
        text[c][1] = letter;
        length[c] = 2;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        for (int k = 0; k < 6; ++k) text[c][k] = u[k];
        length[c] = 6;
      } else {
        text[c][0] = static_cast<char>(c);
        length[c] = 1;
        plain[c] = true;
      }
    }
  }
};
constexpr Escapes kEscapes;

// What a sequence that begins with a byte from 0x80 on becomes: U+2028 and
// U+2029 (E2 80 A8, E2 80 A9) are escaped, as some JavaScript readers take
// them for line ends; a valid UTF-8 sequence stands as it is; a byte that
// begins none is written as \ufffd and the next byte is looked at anew.
struct HighStep {
  unsigned read;     // bytes of s taken
  unsigned written;  // bytes written for them
  const char* escape;  // the 6-byte escape written, or null when they stand
};

inline HighStep High(std::string_view s, size_t i) {
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char third = static_cast<unsigned char>(s[i + 2]);
    if (third == 0xA8) return {3, 6, "\\u2028"};
    if (third == 0xA9) return {3, 6, "\\u2029"};
  }
  const size_t n = UTF8Length(s, i);
  if (n == 0) return {1, 6, "\\ufffd"};
  return {static_cast<unsigned>(n), static_cast<unsigned>(n), nullptr};
}

// The most a block's part can take written, and how far past its end the
// block writers may store (with bytes that later ones overwrite): a part is
// written in place when both fit, and into a spill buffer when not.
constexpr size_t kMostPerBlock = 64 * 6;
constexpr size_t kSlack = 64;
// Blocks are read up to 64 bytes past their end (the writers load 16 or 32
// bytes from any byte of theirs): the last ones are read from a copy.
constexpr size_t kReadAhead = 64;

// Copies the end of a text (fewer than 64 + kReadAhead bytes) into a buffer
// that is safe to read whole; the bytes after it are plain.
inline const char* CopyEnd(char (&buffer)[64 + kReadAhead], const char* p, size_t n) {
  std::memset(buffer, 'a', sizeof buffer);
  std::memcpy(buffer, p, n);
  return buffer;
}

// ---- Looking at a block --------------------------------------------------
// Which bytes stop is found first (a block of plain text goes no further);
// which of them become \u00XX only when some do.

// A byte at a time, from the escapes' table.
struct Bytes {
  static bool Plain(const char* p) {
    bool plain = true;
    for (int k = 0; k < 64; ++k) plain &= kEscapes.plain[static_cast<unsigned char>(p[k])];
    return plain;
  }
  static Block Look(const char* p) {
    Block b;
    for (unsigned k = 0; k < 64; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (kEscapes.plain[c]) continue;
      const uint64_t bit = uint64_t{1} << k;
      b.stops |= bit;
      if (c >= 0x80) {
        b.high |= bit;
      } else if (kEscapes.length[c] == 6) {
        b.unicode |= bit;
      }
    }
    return b;
  }
  static unsigned Count(uint64_t bits) { return static_cast<unsigned>(__builtin_popcountll(bits)); }
  static void Copy64(const char* src, char* dst) { std::memcpy(dst, src, 64); }
};

#if VZ_X86
struct SSE2 {
  // Whether the 64 bytes at p all stand as they are.
  static bool Plain(const char* p) {
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      any = _mm_or_si128(any, Stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k))));
    }
    return _mm_movemask_epi8(any) == 0;
  }
  static __m128i Stops(__m128i v) {
    const __m128i below = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), v);
    const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
    const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_or_si128(_mm_or_si128(below, lt_gt), _mm_or_si128(quote_amp, backslash));
  }
  static Block Look(const char* p) {
    __m128i v[4], below[4], lt_gt[4], stops[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // Below 0x20 as signed bytes: the control bytes and every byte from
      // 0x80 on.
      below[k] = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), v[k]);
      // '<' and '>' differ only in bit 0x02, the quote and '&' in 0x04.
      lt_gt[k] = _mm_cmpeq_epi8(_mm_or_si128(v[k], _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
      const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v[k], _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
      const __m128i backslash = _mm_cmpeq_epi8(v[k], _mm_set1_epi8('\\'));
      stops[k] = _mm_or_si128(_mm_or_si128(below[k], lt_gt[k]), _mm_or_si128(quote_amp, backslash));
    }
    Block b;
    for (int k = 0; k < 4; ++k) {
      b.stops |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stops[k]))) << (16 * k);
    }
    if (b.stops == 0) return b;
    for (int k = 0; k < 4; ++k) {
      // \b \t \n \f \r: 8 to 13 but not 11.
      const __m128i letter = _mm_andnot_si128(
          _mm_cmpeq_epi8(v[k], _mm_set1_epi8(11)),
          _mm_and_si128(_mm_cmpgt_epi8(v[k], _mm_set1_epi8(7)), _mm_cmpgt_epi8(_mm_set1_epi8(14), v[k])));
      const __m128i unicode = _mm_andnot_si128(
          letter, _mm_or_si128(below[k], _mm_or_si128(lt_gt[k], _mm_cmpeq_epi8(v[k], _mm_set1_epi8('&')))));
      b.unicode |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(unicode))) << (16 * k);
      b.high |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v[k]))) << (16 * k);
    }
    b.unicode &= ~b.high;
    return b;
  }
  static unsigned Count(uint64_t bits) { return static_cast<unsigned>(__builtin_popcountll(bits)); }
  static void Copy64(const char* src, char* dst) {
    for (int k = 0; k < 64; k += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    }
  }
};

struct AVX2 {
  [[gnu::target("avx2")]] static bool Plain(const char* p) {
    const __m256i any = _mm256_or_si256(Stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                                        Stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))));
    return _mm256_testz_si256(any, any);
  }
  [[gnu::target("avx2")]] static __m256i Stops(__m256i v) {
    const __m256i below = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
    const __m256i lt_gt = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x3E));
    const __m256i quote_amp = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x04)), _mm256_set1_epi8(0x26));
    const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    return _mm256_or_si256(_mm256_or_si256(below, lt_gt), _mm256_or_si256(quote_amp, backslash));
  }
  [[gnu::target("avx2,popcnt")]] static Block Look(const char* p) {
    __m256i v[2], below[2], lt_gt[2], stops[2];
    for (int k = 0; k < 2; ++k) {
      v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      below[k] = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v[k]);
      lt_gt[k] = _mm256_cmpeq_epi8(_mm256_or_si256(v[k], _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x3E));
      const __m256i quote_amp =
          _mm256_cmpeq_epi8(_mm256_or_si256(v[k], _mm256_set1_epi8(0x04)), _mm256_set1_epi8(0x26));
      const __m256i backslash = _mm256_cmpeq_epi8(v[k], _mm256_set1_epi8('\\'));
      stops[k] = _mm256_or_si256(_mm256_or_si256(below[k], lt_gt[k]), _mm256_or_si256(quote_amp, backslash));
    }
    Block b;
    const __m256i any = _mm256_or_si256(stops[0], stops[1]);
    if (_mm256_testz_si256(any, any)) return b;
    for (int k = 0; k < 2; ++k) {
      const __m256i letter = _mm256_andnot_si256(
          _mm256_cmpeq_epi8(v[k], _mm256_set1_epi8(11)),
          _mm256_and_si256(_mm256_cmpgt_epi8(v[k], _mm256_set1_epi8(7)), _mm256_cmpgt_epi8(_mm256_set1_epi8(14), v[k])));
      const __m256i unicode = _mm256_andnot_si256(
          letter, _mm256_or_si256(below[k], _mm256_or_si256(lt_gt[k], _mm256_cmpeq_epi8(v[k], _mm256_set1_epi8('&')))));
      const unsigned shift = 32 * static_cast<unsigned>(k);
      b.stops |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(stops[k]))) << shift;
      b.unicode |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(unicode))) << shift;
      b.high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v[k]))) << shift;
    }
    b.unicode &= ~b.high;
    return b;
  }
  [[gnu::target("popcnt")]] static unsigned Count(uint64_t bits) {
    return static_cast<unsigned>(__builtin_popcountll(bits));
  }
  [[gnu::target("avx2")]] static void Copy64(const char* src, char* dst) {
    for (int k = 0; k < 64; k += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k)));
    }
  }
};

#endif  // VZ_X86

// ---- Writing a block's part ----------------------------------------------
// A part is the bytes [from, to) of a block, all below 0x80. Its writer
// stores up to kSlack bytes past what it writes and reads up to kReadAhead
// bytes past the block.

// Copies n bytes (n <= 64) sixteen at a time (one vector each, where the
// processor has them), so up to 15 bytes past them.
inline void CopyShort(char* dst, const char* src, unsigned n) {
  for (unsigned k = 0; k < n; k += 16) std::memcpy(dst + k, src + k, 16);
}

// Escape after escape: the plain bytes before each copied, then its text.
struct OneByOne {
  [[gnu::always_inline]] static char* Write(const char* block, const Block& b, unsigned from, unsigned to, char* dst) {
    uint64_t stops = b.stops & Bits(from, to);
    unsigned at = from;
    while (stops != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(stops));
      CopyShort(dst, block + at, k - at);
      dst += k - at;
      const unsigned char c = static_cast<unsigned char>(block[k]);
      std::memcpy(dst, kEscapes.text[c], 8);
      dst += kEscapes.length[c];
      at = k + 1;
      stops &= stops - 1;
    }
    CopyShort(dst, block + at, to - at);
    return dst + (to - at);
  }
};

#if VZ_X86
#define VZ_EXPAND_TARGET "avx2,popcnt,bmi,bmi2,avx512f,avx512vl,avx512bw,avx512vbmi2"

// Where n bytes of text go (n = 16 or 32) when the ones marked in `pairs`
// become two: the bit of each output byte that takes a byte of the text,
// clear where a backslash goes in before it. Byte j takes two bits (2j,
// 2j+1) of a word, of which the second is kept only for a pair; extracting
// the kept bits lines them up.
[[gnu::target(VZ_EXPAND_TARGET)]] inline uint32_t Spread16(uint32_t pairs) {
  constexpr uint32_t kEven = 0x55555555u;
  const uint32_t even = _pdep_u32(pairs, kEven);
  return _pext_u32((~even & kEven) | ~kEven, kEven | (even << 1));
}
[[gnu::target(VZ_EXPAND_TARGET)]] inline uint64_t Spread32(uint32_t pairs) {
  constexpr uint64_t kEven = 0x5555555555555555u;
  const uint64_t even = _pdep_u64(pairs, kEven);
  return _pext_u64((~even & kEven) | ~kEven, kEven | (even << 1));
}

struct Expand {
  // The stretch [from, to) holds plain bytes and pairs only. Each 32 bytes
  // of it take two 32-byte stores: the first output vector is the text
  // spread out, the second the rest of the text (squeezed to the front)
  // spread out. A short stretch, or a stretch's last 16 bytes or fewer,
  // take one (text between \u00XX escapes or UTF-8 sequences is often
  // short).
  [[gnu::target(VZ_EXPAND_TARGET)]] static char* Pairs(const char* block, uint64_t pair, unsigned from, unsigned to,
                                                      char* dst) {
    if ((pair & Bits(from, to)) == 0) {
      for (unsigned k = from; k < to; k += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (k - from)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k)));
      }
      return dst + (to - from);
    }
    // The letters of \b \t \n \f \r, by the byte's low four bits; a quote
    // and a backslash stand for themselves after their backslash.
    const __m256i letters =
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,  //
                         0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    const __m256i backslashes = _mm256_set1_epi8('\\');
    unsigned k = from;
    for (; k + 16 < to; k += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k));
      const __mmask32 control = _mm256_cmplt_epu8_mask(v, _mm256_set1_epi8(16));
      const __m256i text = _mm256_mask_shuffle_epi8(v, control, letters, v);
      const uint32_t pairs = static_cast<uint32_t>(pair >> k);
      const uint64_t spread = Spread32(pairs);
      const auto first = static_cast<__mmask32>(spread);
      // The bytes of text the first vector took (all 32 when it took them
      // all: the second then takes none).
      const unsigned taken = static_cast<unsigned>(__builtin_popcount(first));
      const auto rest = static_cast<__mmask32>(~uint64_t{0} << taken);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_mask_expand_epi8(backslashes, first, text));
      const __m256i second = _mm256_maskz_compress_epi8(rest, text);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32),
                          _mm256_mask_expand_epi8(backslashes, static_cast<__mmask32>(spread >> 32), second));
      const unsigned n = std::min(32u, to - k);
      dst += n + static_cast<unsigned>(__builtin_popcount(n == 32 ? pairs : pairs & ((1u << n) - 1)));
    }
    for (; k < to; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
      const __mmask16 control = _mm_cmplt_epu8_mask(v, _mm_set1_epi8(16));
      const __m128i text = _mm_mask_shuffle_epi8(v, control, _mm256_castsi256_si128(letters), v);
      const uint32_t pairs = static_cast<uint32_t>(pair >> k) & 0xFFFFu;
      const __m256i out = _mm256_mask_expand_epi8(backslashes, Spread16(pairs), _mm256_castsi128_si256(text));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
      const unsigned n = to - k;
      dst += n + static_cast<unsigned>(__builtin_popcount(pairs & ((1u << n) - 1)));
    }
    return dst;
  }

  // Stretches of pairs spread out; the \u00XX escapes between them one by
  // one (they are rare in text).
  [[gnu::always_inline]] static char* Write(const char* block, const Block& b, unsigned from, unsigned to, char* dst) {
    const uint64_t pair = b.stops & ~b.unicode;
    uint64_t unicode = b.unicode & Bits(from, to);
    unsigned at = from;
    while (unicode != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(unicode));
      dst = Pairs(block, pair, at, k, dst);
      std::memcpy(dst, kEscapes.text[static_cast<unsigned char>(block[k])], 8);
      dst += 6;
      at = k + 1;
      unicode &= unicode - 1;
    }
    return Pairs(block, pair, at, to, dst);
  }
};

#endif  // VZ_X86

// ---- The two walks over a text -------------------------------------------
// A block of plain text, or one without bytes from 0x80 on, is taken whole;
// any other in parts between its sequences, which may run past its end.

// The length of the part [from, to) of a block, all below 0x80, escaped.
template <class Look>
[[gnu::always_inline]] inline size_t PartLength(const Block& b, unsigned from, unsigned to) {
  const uint64_t part = Bits(from, to);
  return (to - from) + Look::Count(b.stops & part) + 4 * Look::Count(b.unicode & part);
}

// The length of s escaped, quotes included.
template <class Look>
[[gnu::always_inline]] inline size_t Count(std::string_view s) {
  size_t length = 2;
  size_t in = 0;
  char end_copy[64 + kReadAhead];
  while (in < s.size()) {
    // Plain text as fast as it can be looked at.
    const size_t plain_from = in;
    while (s.size() - in >= 64 && Look::Plain(s.data() + in)) in += 64;
    length += in - plain_from;
    const size_t left = s.size() - in;
    if (left == 0) break;
    const unsigned len = left < 64 ? static_cast<unsigned>(left) : 64;
    const char* block = left < 64 ? CopyEnd(end_copy, s.data() + in, left) : s.data() + in;
    const Block b = Look::Look(block);
    if (b.high == 0) {
      // (The plain bytes after a text's end stop nothing.)
      length += len + Look::Count(b.stops) + 4 * Look::Count(b.unicode);
      in += len;
      continue;
    }
    unsigned at = 0;
    while (at < len) {
      const uint64_t high = b.high & Bits(at, len);
      const unsigned ascii_end = high != 0 ? static_cast<unsigned>(__builtin_ctzll(high)) : len;
      length += PartLength<Look>(b, at, ascii_end);
      at = ascii_end;
      if (at == len) break;
      const HighStep step = High(s, in + at);
      length += step.written;
      at += step.read;
    }
    in += at;
  }
  return length;
}

struct Progress {
  size_t in;       // bytes of the text taken
  size_t written;  // bytes written for them
};

// Writes s escaped from s[in] on into out[0, room), as far as the room
// takes whole parts of blocks and whole sequences.
template <class Look, class Put>
[[gnu::always_inline]] inline Progress Write(std::string_view s, size_t in, char* const out, const size_t room) {
  size_t w = 0;
  char end_copy[64 + kReadAhead];
  char spill[kMostPerBlock + kSlack];
  while (in < s.size()) {
    // Whole blocks below 0x80 with room to spare, one after the other.
    while (s.size() - in >= 64 + kReadAhead && room - w >= kMostPerBlock + kSlack) {
      const Block b = Look::Look(s.data() + in);
      if (b.high != 0) break;
      if (b.stops != 0) {
        w = static_cast<size_t>(Put::Write(s.data() + in, b, 0, 64, out + w) - out);
        in += 64;
        continue;
      }
      // Plain text, as fast as it can be looked at and copied.
      do {
        Look::Copy64(s.data() + in, out + w);
        in += 64;
        w += 64;
      } while (s.size() - in >= 64 && room - w >= 64 && Look::Plain(s.data() + in));
    }
    const size_t left = s.size() - in;
    if (left == 0) break;
    const unsigned len = left < 64 ? static_cast<unsigned>(left) : 64;
    const char* block =
        left < 64 + kReadAhead ? CopyEnd(end_copy, s.data() + in, std::min(left, size_t{64})) : s.data() + in;
    const Block b = Look::Look(block);
    unsigned at = 0;
    while (at < len) {
      const uint64_t high = b.high & Bits(at, len);
      const unsigned ascii_end = high != 0 ? static_cast<unsigned>(__builtin_ctzll(high)) : len;
      if (ascii_end > at) {
        const size_t need = PartLength<Look>(b, at, ascii_end);
        if (need > room - w) return {in + at, w};
        if (room - w >= need + kSlack) {
          Put::Write(block, b, at, ascii_end, out + w);
        } else {
          Put::Write(block, b, at, ascii_end, spill);
          std::memcpy(out + w, spill, need);
        }
        w += need;
        at = ascii_end;
        if (at == len) break;
      }
      const HighStep step = High(s, in + at);
      if (step.written > room - w) return {in + at, w};
      std::memcpy(out + w, step.escape != nullptr ? step.escape : s.data() + in + at, step.written);
      w += step.written;
      at += step.read;
    }
    in += at;
  }
  return {in, w};
}

size_t CountPlain(std::string_view s) { return Count<Bytes>(s); }
Progress WritePlain(std::string_view s, size_t in, char* out, size_t room) {
  return Write<Bytes, OneByOne>(s, in, out, room);
}

#if VZ_X86
size_t CountSSE2(std::string_view s) { return Count<SSE2>(s); }
[[gnu::target("avx2,popcnt")]] size_t CountAVX2(std::string_view s) { return Count<AVX2>(s); }

Progress WriteSSE2(std::string_view s, size_t in, char* out, size_t room) {
  return Write<SSE2, OneByOne>(s, in, out, room);
}
[[gnu::target("avx2,popcnt")]] Progress WriteAVX2(std::string_view s, size_t in, char* out, size_t room) {
  return Write<AVX2, OneByOne>(s, in, out, room);
}
[[gnu::target(VZ_EXPAND_TARGET)]] Progress WriteExpand(std::string_view s, size_t in, char* out, size_t room) {
  return Write<AVX2, Expand>(s, in, out, room);
}
#undef VZ_EXPAND_TARGET
#endif  // VZ_X86

bool Supports(QuoteWay way) {
#if VZ_X86
  __builtin_cpu_init();
  switch (way) {
    case QuoteWay::kPlain:
    case QuoteWay::kSSE2: return true;
    case QuoteWay::kAVX2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case QuoteWay::kExpand:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi2");
  }
  return false;
#else
  return way == QuoteWay::kPlain;
#endif
}

// Static initializers that run before this one see kPlain.
const QuoteWay kBest = Supports(QuoteWay::kExpand) ? QuoteWay::kExpand
                       : Supports(QuoteWay::kAVX2) ? QuoteWay::kAVX2
                       : Supports(QuoteWay::kSSE2) ? QuoteWay::kSSE2
                                                   : QuoteWay::kPlain;

using CountFn = size_t (*)(std::string_view);
using WriteFn = Progress (*)(std::string_view, size_t, char*, size_t);

CountFn CounterOf(QuoteWay way) {
#if VZ_X86
  if (way == QuoteWay::kSSE2) return CountSSE2;
  if (way == QuoteWay::kAVX2 || way == QuoteWay::kExpand) return CountAVX2;
#endif
  (void)way;
  return CountPlain;
}

WriteFn WriterOf(QuoteWay way) {
#if VZ_X86
  switch (way) {
    case QuoteWay::kPlain: break;
    case QuoteWay::kSSE2: return WriteSSE2;
    case QuoteWay::kAVX2: return WriteAVX2;
    case QuoteWay::kExpand: return WriteExpand;
  }
#endif
  (void)way;
  return WritePlain;
}

}  // namespace

bool HasQuoteWay(QuoteWay way) { return Supports(way); }

size_t QuotedLengthWay(QuoteWay way, std::string_view s) { return CounterOf(way)(s); }

void AppendQuotedWay(QuoteWay way, std::string& out, std::string_view s) {
  // Short texts (names, keys) are mostly plain, and are then copied after
  // a look at each byte.
  const auto plain = [](char c) { return kEscapes.plain[static_cast<unsigned char>(c)]; };
  if (s.size() <= 32 && std::all_of(s.begin(), s.end(), plain)) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return;
  }
  const WriteFn write = WriterOf(way);
  // Room for the text unescaped: a plain text is not grown by doubling. A
  // caller with a long text that escapes much counts its length first and
  // reserves it; any other grows by doubling.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t in = 0;
  while (true) {
    // The string's whole room is written into, less a byte for the
    // closing quote.
    const size_t at = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t n) {
      const Progress done = write(s, in, p + at, n - at - 1);
      in = done.in;
      return at + done.written;
    });
    if (in == s.size()) break;
    out.reserve(std::max(2 * out.capacity(), out.size() + kMostPerBlock + 1));
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWay(kBest, out, s); }

size_t QuotedLength(std::string_view s) { return QuotedLengthWay(kBest, s); }

}  // namespace vivodareze::json
