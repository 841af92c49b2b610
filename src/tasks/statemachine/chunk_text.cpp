#include "tasks/statemachine/chunk_text.h"

#include <simdjson.h>

#include <algorithm>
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

// The position in a 64-byte block of the first byte that ends the string
// (a quote no backslash escapes) or spoils it (a control character,
// escaped or not), or 64. *carry says whether the block's first byte is
// escaped, and becomes the same for the next block: runs of escapes are
// followed by their masks, with no step per escape. The escapes before that
// byte are added to *escapes (each escape has one escaped byte, the one
// after its backslash, which these masks mark).
inline int StringStop(std::uint64_t quote, std::uint64_t backslash, std::uint64_t control, std::uint64_t* carry,
                      std::size_t* escapes) {
  const std::uint64_t escaped = jsonscan::EscapedBytes(backslash, carry);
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

const char* StringBlocksSSE2(const char* p, const char* stop, std::uint64_t* carry, bool* ascii,
                             std::size_t* escapes) {
  __m128i high = _mm_setzero_si128();
  for (; p < stop; p += 64) {
    for (int k = 0; k < 4; ++k) high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)));
    const jsonscan::BlockMasks m = jsonscan::Masks64(p);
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
    // Plain text, the most of a chunk, is passed with no mask taken.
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

// SkipChunkString with the given way through the blocks.
SkippedChunk SkipString(const char* open, const char* end, StringBlocksFn blocks) {
  const char* p = open + 1;
  const char* checked = p;
  std::uint64_t carry = 0;
  bool ascii = true;
  std::size_t escapes = 0;
  // The byte that stopped the scan: the closing quote, or a control
  // character.
  auto stopped = [&](const char* at) -> SkippedChunk {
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

StringBlocksFn BestStringBlocks() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? StringBlocksAVX2 : StringBlocksSSE2;
}

inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(char* w, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }

// Where decoded text goes: from *w up to limit, which no store passes. The
// room may be as short as the decoded text itself (a joined body is sized
// from the chunks' text bounds), so each store of a whole vector is made only
// where the room holds all of it, and the last bytes are copied exactly.
struct Room {
  char* w;
  char* limit;
  bool short_of_room = false;  // set where a step found the room too short
  std::ptrdiff_t Left(const char* at) const { return limit - at; }
};

// Copies the bytes from p up to the first quote, backslash or control
// character (or end) to the room, and answers where that byte is; null
// when the room is too short for them. Blocks are stored whole before they
// are looked at where the room holds them: what lands past the stop is
// written over by what follows it.
const char* CopyToStop(const char* p, const char* end, Room& room) {
  char* out = room.w;
  auto done = [&](const char* stop) {
    room.w = out + (stop - p);
    return stop;
  };
  const char* q = p;
  if (end - q >= 16 && room.Left(out) >= 16) {
    const __m128i v = Load(q);
    Store(out, v);
    if (const int mask = _mm_movemask_epi8(jsonscan::InStringStops(v)); mask != 0) return done(q + __builtin_ctz(mask));
    q += 16;
  }
  for (; end - q >= 64 && room.Left(out + (q - p)) >= 64; q += 64) {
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
  char* const at = out + (q - p);
  if (room.Left(at) < stop - q) {
    room.short_of_room = true;
    return nullptr;
  }
  std::memcpy(at, q, static_cast<std::size_t>(stop - q));
  return done(stop);
}

// Whether the \u escape at p (with at least six bytes) is the high half of a
// surrogate pair (\uD800 to \uDBFF), which a second escape completes.
bool HighSurrogate(const char* p) {
  const char a = p[2], b = p[3];
  return (a == 'd' || a == 'D') && ((b >= '8' && b <= '9') || (b >= 'a' && b <= 'b') || (b >= 'A' && b <= 'B'));
}

// Decodes one step from p: the bytes up to the next escape, copied, and
// that escape, as jsonscan::AppendUnescaped does. Answers where the text
// goes on (end once it is all decoded), or null at any fault (the caller
// has that function word it) or where the room is too short (marked in
// it). A \u escape, rare in a chunk, is decoded by that function on its
// own.
const char* DecodeStep(const char* p, const char* end, Room& room) {
  const char* s = CopyToStop(p, end, room);
  if (s == nullptr) return nullptr;
  if (s == end) return end;
  if (*s != '\\' || end - s < 2) return nullptr;
  char one_byte;
  switch (s[1]) {
    case '"': one_byte = '"'; break;
    case '\\': one_byte = '\\'; break;
    case '/': one_byte = '/'; break;
    case 'b': one_byte = '\b'; break;
    case 'f': one_byte = '\f'; break;
    case 'n': one_byte = '\n'; break;
    case 'r': one_byte = '\r'; break;
    case 't': one_byte = '\t'; break;
    case 'u': {
      if (end - s < 6) return nullptr;
      const std::ptrdiff_t length = HighSurrogate(s) && end - s >= 12 ? 12 : 6;
      char quoted[14];
      quoted[0] = '"';
      std::memcpy(quoted + 1, s, static_cast<std::size_t>(length));
      quoted[length + 1] = '"';
      std::string one;  // at most four bytes: no allocation
      if (!jsonscan::AppendUnescaped(std::string_view(quoted, static_cast<std::size_t>(length + 2)), one)) {
        return nullptr;
      }
      if (room.Left(room.w) < static_cast<std::ptrdiff_t>(one.size())) {
        room.short_of_room = true;
        return nullptr;
      }
      std::memcpy(room.w, one.data(), one.size());
      room.w += one.size();
      return s + length;
    }
    default: return nullptr;
  }
  if (room.Left(room.w) < 1) {
    room.short_of_room = true;
    return nullptr;
  }
  *room.w++ = one_byte;
  return s + 2;
}

// A 64-byte block whose escapes are all of a quote, a backslash or a slash
// (those a JSON text inside a string is full of), with no quote unescaped
// and no control character, decodes to its bytes less the backslashes that
// start those escapes: they are squeezed out at once and the block stored
// whole. Takes such blocks from p while the room holds a whole block, and
// answers where the first other block (or the last bytes short of a block)
// starts. *carry is EscapedBytes' (an escape's backslash at the end of the
// block before has been squeezed out of it).
//
// One loop, so that the vectors it compares with and where it writes stay in
// registers. The scalar instructions are named too: without them the
// compiler does the masks' arithmetic (and-not has no instruction of its
// own) in mask registers, and their moves to and from the general ones put
// cycles on the escapes' carry from block to block. Both together take a
// block in less than half the time.
[[gnu::target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt")]] const char* SqueezeBlocks(
    const char* p, const char* end, Room& room, std::uint64_t* carry) {
  auto bits = [](__mmask32 low, __mmask32 high) {
    return static_cast<std::uint64_t>(low) | static_cast<std::uint64_t>(high) << 32;
  };
  const __m256i quote = _mm256_set1_epi8('"'), slash = _mm256_set1_epi8('\\'), solidus = _mm256_set1_epi8('/');
  const __m256i control = _mm256_set1_epi8(0x1F);
  char* out = room.w;
  char* const limit = room.limit;
  std::uint64_t in_escape = *carry;
  for (; end - p >= 64 && limit - out >= 64; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t quotes = bits(_mm256_cmpeq_epi8_mask(a, quote), _mm256_cmpeq_epi8_mask(b, quote));
    const std::uint64_t backslashes = bits(_mm256_cmpeq_epi8_mask(a, slash), _mm256_cmpeq_epi8_mask(b, slash));
    const std::uint64_t controls = bits(_mm256_cmple_epu8_mask(a, control), _mm256_cmple_epu8_mask(b, control));
    if ((quotes | backslashes | controls | in_escape) == 0) {
      // Plain text: stored as it is.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
      out += 64;
      continue;
    }
    const std::uint64_t solidi = bits(_mm256_cmpeq_epi8_mask(a, solidus), _mm256_cmpeq_epi8_mask(b, solidus));
    std::uint64_t next = in_escape;
    const std::uint64_t escaped = jsonscan::EscapedBytes(backslashes, &next);
    if ((controls | (quotes & ~escaped) | (escaped & ~(quotes | backslashes | solidi))) != 0) break;
    const std::uint64_t keep = ~(backslashes & ~escaped);
    const auto low = static_cast<__mmask32>(keep), high = static_cast<__mmask32>(keep >> 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_maskz_compress_epi8(low, a));
    out += __builtin_popcount(low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_maskz_compress_epi8(high, b));
    out += __builtin_popcount(high);
    in_escape = next;
  }
  room.w = out;
  *carry = in_escape;
  return p;
}

bool CanSqueeze() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

// Decodes [p, end) into the room as jsonscan::AppendUnescaped does, and
// answers where the text ends there; null at any fault or where the room is
// too short (marked in it). With `squeeze`, blocks of the escapes a JSON
// text makes are taken whole (SqueezeBlocks), the rest step by step: a chunk
// of JSON documents escapes about one byte in seven.
char* Decode(const char* p, const char* end, Room& room, bool squeeze) {
  std::uint64_t carry = 0;
  // Where the last block that could not be squeezed ended: up to there the
  // text is decoded step by step.
  const char* stepped_to = p;
  while (p != end) {
    if (squeeze && p >= stepped_to) {
      p = SqueezeBlocks(p, end, room, &carry);
      // An escape whose backslash was squeezed out is decoded whole below.
      if (carry != 0) {
        --p;
        carry = 0;
      }
      stepped_to = p + 64;
    }
    p = DecodeStep(p, end, room);
    if (p == nullptr) return nullptr;
  }
  return room.w;
}

}  // namespace

SkippedChunk SkipChunkString(const char* open, const char* end) {
  static const StringBlocksFn blocks = BestStringBlocks();
  return SkipString(open, end, blocks);
}

SkippedChunk SkipChunkStringSSE2(const char* open, const char* end) {
  return SkipString(open, end, StringBlocksSSE2);
}

namespace {

// How decoding into a given room went.
enum class Decoded { kDone, kFault, kShortOfRoom };

// Decodes the body of a quoted string past out's text, into room for
// `room` bytes (out grows when its capacity is less); out keeps its text
// alone unless it is done.
Decoded DecodeInto(std::string_view body, std::string& out, std::size_t room, bool squeeze) {
  const std::size_t old = out.size();
  Decoded how = Decoded::kDone;
  out.resize_and_overwrite(old + room, [&](char* buf, std::size_t n) {
    // n is the count asked for: old + room, the most the decoder may write.
    Room into{.w = buf + old, .limit = buf + n};
    char* w = Decode(body.data(), body.data() + body.size(), into, squeeze);
    if (w != nullptr) return static_cast<std::size_t>(w - buf);
    how = into.short_of_room ? Decoded::kShortOfRoom : Decoded::kFault;
    return old;
  });
  return how;
}

Result<void> AppendChunkBody(std::string_view quoted, std::string& out, std::size_t text_bound, bool squeeze) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return jsonscan::AppendUnescaped(quoted, out);
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  // The decoded text is never longer than the string: the room out has
  // already serves when it holds the bound, else it grows to the bound.
  const std::size_t bound = std::min(text_bound, body.size());
  const std::size_t room = std::max(out.capacity() - out.size(), bound);
  Decoded how = DecodeInto(body, out, room, squeeze);
  // A bound that was too small: decoded again into room for all of it.
  if (how == Decoded::kShortOfRoom) how = DecodeInto(body, out, body.size(), squeeze);
  // A fault is rare: the plain decoder finds it again and words it.
  if (how != Decoded::kDone) return jsonscan::AppendUnescaped(quoted, out);
  return Ok();
}

}  // namespace

Result<void> AppendChunkText(std::string_view quoted, std::string& out, std::size_t text_bound) {
  static const bool squeeze = CanSqueeze();
  return AppendChunkBody(quoted, out, text_bound, squeeze);
}

Result<void> AppendChunkTextStepwise(std::string_view quoted, std::string& out, std::size_t text_bound) {
  return AppendChunkBody(quoted, out, text_bound, false);
}

}  // namespace vivodareze::tasks::statemachine
