#include "platform/jsonscan/unescape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/jsonscan/blocks.h"

#if VZ_X86
#include <immintrin.h>
#endif

namespace vivodareze::jsonscan {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (p + 4 <= end checked by the caller), or -1.
long Hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The UTF-8 bytes of a code point into buf; answers how many.
int PutUTF8(char* w, unsigned long cp) {
  if (cp < 0x80) {
    w[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | cp >> 6);
    w[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | cp >> 12);
    w[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    w[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  w[0] = static_cast<char>(0xF0 | cp >> 18);
  w[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  w[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  w[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Where decoded text goes: from w up to limit, which no store passes. The
// room may be as short as the decoded text itself (a joined body is sized
// from the pieces' text bounds), so each store of a whole vector is made only
// where the room holds all of it, and the last bytes are copied exactly.
struct Room {
  char* w;
  char* limit;
  bool short_of_room = false;  // set where a step found the room too short
  std::ptrdiff_t Left(const char* at) const { return limit - at; }
};

// Why decoding stopped at a fault of the text.
struct Fault {
  const char* at = nullptr;
  const char* why = nullptr;
};

// Copies the bytes from p up to the first quote, backslash or control
// character (or end) to the room, and answers where that byte is; null
// when the room is too short for them.
const char* CopyToStopPlain(const char* p, const char* end, Room& room) {
  const char* stop = strings::FindStopPlain<strings::kStringStops>(p, end);
  if (room.Left(room.w) < stop - p) {
    room.short_of_room = true;
    return nullptr;
  }
  std::memcpy(room.w, p, static_cast<std::size_t>(stop - p));
  room.w += stop - p;
  return stop;
}

#if VZ_X86
inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(char* w, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }

// CopyToStopPlain sixteen bytes at a time. Blocks are stored whole before
// they are looked at where the room holds them: what lands past the stop is
// written over by what follows it.
const char* CopyToStopSSE2(const char* p, const char* end, Room& room) {
  char* out = room.w;
  auto done = [&](const char* stop) {
    room.w = out + (stop - p);
    return stop;
  };
  const char* q = p;
  if (end - q >= 16 && room.Left(out) >= 16) {
    const __m128i v = Load(q);
    Store(out, v);
    if (const int mask = _mm_movemask_epi8(InStringStops(v)); mask != 0) return done(q + __builtin_ctz(mask));
    q += 16;
  }
  for (; end - q >= 64 && room.Left(out + (q - p)) >= 64; q += 64) {
    const __m128i a = Load(q), b = Load(q + 16), c = Load(q + 32), d = Load(q + 48);
    char* const at = out + (q - p);
    Store(at, a);
    Store(at + 16, b);
    Store(at + 32, c);
    Store(at + 48, d);
    const __m128i sa = InStringStops(a), sb = InStringStops(b);
    const __m128i sc = InStringStops(c), sd = InStringStops(d);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(sa, sb), _mm_or_si128(sc, sd))) == 0) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sa))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sb))) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sc))) << 32 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sd))) << 48;
    return done(q + __builtin_ctzll(mask));
  }
  const char* stop = NextInString(q, end);
  char* const at = out + (q - p);
  if (room.Left(at) < stop - q) {
    room.short_of_room = true;
    return nullptr;
  }
  std::memcpy(at, q, static_cast<std::size_t>(stop - q));
  return done(stop);
}
#endif

// Decodes one step from p: the bytes up to the next escape, copied, and
// that escape. Answers where the text goes on (end once it is all
// decoded), or null at a fault (noted in `fault`) or where the room is too
// short (marked in it).
template <bool kVector>
const char* DecodeStep(const char* p, const char* end, Room& room, Fault& fault) {
#if VZ_X86
  const char* s = kVector ? CopyToStopSSE2(p, end, room) : CopyToStopPlain(p, end, room);
#else
  const char* s = CopyToStopPlain(p, end, room);
#endif
  if (s == nullptr) return nullptr;
  if (s == end) return end;
  auto fail = [&](const char* what) -> const char* {
    fault = {s, what};
    return nullptr;
  };
  if (*s != '\\') return fail(*s == '"' ? "unescaped quote" : "control character");
  if (end - s < 2) return fail("escape cut off");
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
      const char* q = s + 2;
      if (end - q < 4) return fail("\\u escape cut off");
      long cp = Hex4(q);
      if (cp < 0) return fail("bad \\u escape");
      q += 4;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - q < 6 || q[0] != '\\' || q[1] != 'u') return fail("lone high surrogate");
        const long low = Hex4(q + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        q += 6;
      }
      char utf8[4];
      const int n = PutUTF8(utf8, static_cast<unsigned long>(cp));
      if (room.Left(room.w) < n) {
        room.short_of_room = true;
        return nullptr;
      }
      std::memcpy(room.w, utf8, static_cast<std::size_t>(n));
      room.w += n;
      return q;
    }
    default: return fail("unknown escape");
  }
  if (room.Left(room.w) < 1) {
    room.short_of_room = true;
    return nullptr;
  }
  *room.w++ = one_byte;
  return s + 2;
}

#if VZ_X86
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
    const std::uint64_t escaped = EscapedBytes(backslashes, &next);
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
#endif

// Decodes [p, end) into the room the given way; answers where the text ends
// there, or null at a fault (noted) or where the room is too short (marked
// in it).
template <UnescapeWay kWay>
char* Decode(const char* p, const char* end, Room& room, Fault& fault) {
  constexpr bool kVector = kWay != UnescapeWay::kPlain;
#if VZ_X86
  if constexpr (kWay == UnescapeWay::kSqueeze) {
    // Blocks of the escapes a JSON text makes are taken whole, the rest
    // step by step: a piece of JSON documents escapes about one byte in
    // seven. Up to where the last block that could not be squeezed ended,
    // the text is decoded step by step.
    std::uint64_t carry = 0;
    const char* stepped_to = p;
    while (p != end) {
      if (p >= stepped_to) {
        p = SqueezeBlocks(p, end, room, &carry);
        // An escape whose backslash was squeezed out is decoded whole below.
        if (carry != 0) {
          --p;
          carry = 0;
        }
        stepped_to = p + 64;
      }
      p = DecodeStep<kVector>(p, end, room, fault);
      if (p == nullptr) return nullptr;
    }
    return room.w;
  }
#endif
  while (p != end) {
    p = DecodeStep<kVector>(p, end, room, fault);
    if (p == nullptr) return nullptr;
  }
  return room.w;
}

using DecodeFn = char* (*)(const char*, const char*, Room&, Fault&);

DecodeFn DecoderOf(UnescapeWay way) {
  switch (way) {
    case UnescapeWay::kPlain: break;
    case UnescapeWay::kSSE2: return Decode<UnescapeWay::kSSE2>;
    case UnescapeWay::kSqueeze: return Decode<UnescapeWay::kSqueeze>;
  }
  return Decode<UnescapeWay::kPlain>;
}

// How decoding into a given room went.
enum class Decoded { kDone, kFault, kShortOfRoom };

// Decodes the body of a quoted string past out's text, into room for
// `room` bytes (out grows when its capacity is less); out keeps its text
// alone unless it is done.
Decoded DecodeInto(DecodeFn decode, std::string_view body, std::string& out, std::size_t room, Fault& fault) {
  const std::size_t old = out.size();
  Decoded how = Decoded::kDone;
  out.resize_and_overwrite(old + room, [&](char* buf, std::size_t n) {
    // n is the count asked for: old + room, the most the decoder may write.
    Room into{.w = buf + old, .limit = buf + n};
    char* w = decode(body.data(), body.data() + body.size(), into, fault);
    if (w != nullptr) return static_cast<std::size_t>(w - buf);
    how = into.short_of_room ? Decoded::kShortOfRoom : Decoded::kFault;
    return old;
  });
  return how;
}

UnescapeWay BestUnescapeWay() {
  if (HasUnescapeWay(UnescapeWay::kSqueeze)) return UnescapeWay::kSqueeze;
  if (HasUnescapeWay(UnescapeWay::kSSE2)) return UnescapeWay::kSSE2;
  return UnescapeWay::kPlain;
}

}  // namespace

bool HasUnescapeWay(UnescapeWay way) {
#if VZ_X86
  switch (way) {
    case UnescapeWay::kPlain:
    case UnescapeWay::kSSE2: return true;
    case UnescapeWay::kSqueeze:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  }
  return false;
#else
  return way == UnescapeWay::kPlain;
#endif
}

Result<void> AppendUnescapedWay(UnescapeWay way, std::string_view quoted, std::string& out, std::size_t text_bound) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Failure(New("invalid JSON string: not quoted"));
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  const DecodeFn decode = DecoderOf(way);
  // The decoded text is never longer than the string: the room out has
  // already serves when it holds the bound, else it grows to the bound.
  const std::size_t bound = std::min(text_bound, body.size());
  const std::size_t room = std::max(out.capacity() - out.size(), bound);
  Fault fault;
  Decoded how = DecodeInto(decode, body, out, room, fault);
  // A bound that was too small: decoded again into room for all of it.
  if (how == Decoded::kShortOfRoom) how = DecodeInto(decode, body, out, body.size(), fault);
  if (how == Decoded::kFault) {
    return Failure(Errorf("invalid JSON string at offset {}: {}", fault.at - body.data() + 1, fault.why));
  }
  return Ok();
}

Result<void> AppendUnescaped(std::string_view quoted, std::string& out, std::size_t text_bound) {
  static const UnescapeWay best = BestUnescapeWay();
  return AppendUnescapedWay(best, quoted, out, text_bound);
}

}  // namespace vivodareze::jsonscan
