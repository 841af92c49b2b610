#include "trenbin/dumper.h"

#include <array>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include <fmt/format.h>

#include "trenbin/format_internal.h"

namespace vivodareze::trenbin {
namespace {

// The letter after a backslash for bytes below 0x80, 'u' for \u00XX, 0 for
// a byte written as it is ('/' is decided by the options).
constexpr std::array<char, 128> MakeEscapeTable() {
  std::array<char, 128> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 'u';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0a] = 'n';
  t[0x0c] = 'f';
  t[0x0d] = 'r';
  t[0x22] = '"';
  t[0x5c] = '\\';
  t[0x2f] = '/';
  return t;
}
constexpr std::array<char, 128> kEscapeTable = MakeEscapeTable();

// Bytes written as they are, whatever the options.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x80; ++i) t[i] = kEscapeTable[i] == 0;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Index of the first byte of s that is not written as it is (a control
// byte, '"', '\\', '/' or a byte of a multi-byte character), or s.size().
std::size_t PlainPrefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i slash = _mm_set1_epi8('/');
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes of 0x80 and above compare below 0x20 as well.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, slash)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + __builtin_ctz(mask);
  }
  while (i < n && kPlain[static_cast<std::uint8_t>(p[i])]) ++i;
  return i;
}

void PutU16(std::string* out, std::uint32_t v) {
  char buf[6] = {'\\', 'u', kHexUpper[(v >> 12) & 0xf], kHexUpper[(v >> 8) & 0xf], kHexUpper[(v >> 4) & 0xf],
                 kHexUpper[v & 0xf]};
  out->append(buf, 6);
}

}  // namespace

namespace {

// Writes a finite double as the dumper does into buf (at least 32 bytes)
// and returns its length: the shortest digits that read back to the same
// double, from one conversion, in plain notation for decimal exponents -4
// to 5 and as d.ddde+XX otherwise.
std::size_t FormatFinite(double d, char* buf) {
  // Sixteenths below a million (whole numbers, halves, quarters ...): their
  // exact decimal form has at most ten significant digits, so it is the
  // shortest one that reads back, and plain notation is what the rule
  // below gives for them. Written without a conversion.
  if (const double m = d * 16; d != 0 && std::fabs(d) < 1e6 && m == static_cast<double>(static_cast<std::int64_t>(m))) {
    const std::int64_t sixteenths = static_cast<std::int64_t>(m);
    const std::uint64_t a = static_cast<std::uint64_t>(sixteenths < 0 ? -sixteenths : sixteenths);
    std::size_t n = 0;
    if (sixteenths < 0) buf[n++] = '-';
    n = std::to_chars(buf + n, buf + 32, a / 16).ptr - buf;
    if (std::uint64_t frac = (a % 16) * 625; frac != 0) {  // ten-thousandths
      buf[n++] = '.';
      char digits[4] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                        static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
      int len = 4;
      while (digits[len - 1] == '0') --len;
      std::memcpy(buf + n, digits, len);
      n += len;
    }
    return n;
  }
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view text(sci, r.ptr - sci);
  // The exponent: "e", a sign and two or three digits at the end.
  std::size_t e = text.size() - 1;
  int exp = 0;
  for (int scale = 1; text[e] >= '0' && text[e] <= '9'; --e, scale *= 10) exp += (text[e] - '0') * scale;
  if (text[e] == '-') exp = -exp;
  --e;  // at the 'e'
  if (exp < -4 || exp >= 6) {
    std::memcpy(buf, text.data(), text.size());
    return text.size();
  }
  // Rewrite [-]d[.ddd]e±XX in plain notation from the same digits.
  std::size_t n = 0;
  std::size_t i = 0;
  if (text[0] == '-') {
    buf[n++] = '-';
    i = 1;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; i < e; ++i) {
    if (text[i] != '.') digits[nd++] = text[i];
  }
  if (exp < 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int z = -1; z > exp; --z) buf[n++] = '0';
    std::memcpy(buf + n, digits, nd);
    return n + nd;
  }
  const std::size_t whole = static_cast<std::size_t>(exp) + 1;
  for (std::size_t k = 0; k < whole; ++k) buf[n++] = k < nd ? digits[k] : '0';
  if (nd > whole) {
    buf[n++] = '.';
    std::memcpy(buf + n, digits + whole, nd - whole);
    n += nd - whole;
  }
  return n;
}

}  // namespace

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[40];
  return std::string(buf, FormatFinite(d, buf));
}

Dumper::Dumper(Writer& w, const DumperOptions& options) : w_(w), options_(options), out_(&chunk_) {
  if (auto* sw = dynamic_cast<StringWriter*>(&w)) {
    direct_ = sw->target();
    out_ = direct_;
  }
}

Dumper NewDumper(Writer& w, const DumperOptions* options) {
  return Dumper(w, options != nullptr ? *options : DumperOptions{});
}

Result<void> Dumper::Flush() {
  if (direct_ != nullptr || chunk_.empty()) return Ok();
  IOResult r = w_.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk_.data()),
                                                      chunk_.size()));
  chunk_.clear();
  if (r.err) return Failure(WithStackHook(r.err));
  return Ok();
}

Result<void> Dumper::Append(const Slice& s) {
  std::size_t used = 0;
  auto r = AppendValue(s, 0, &used);
  auto f = Flush();
  if (!r) return r;
  return f;
}

Result<void> Dumper::AppendDouble(double d) {
  if (std::isfinite(d)) {
    char buf[40];
    Put(std::string_view(buf, FormatFinite(d, buf)));
    return Ok();
  }
  Put(FormatDouble(d));
  return Ok();
}

Result<void> Dumper::AppendString(std::string_view s) {
  if (PlainPrefix(s) == s.size()) {
    // The common string without anything to escape: no byte-wise walk.
    Put('"');
    Put(s);
    Put('"');
    return Ok();
  }
  Put('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      // Copy a run of bytes that need no escaping in one go.
      std::size_t j = i;
      while (j < n && kPlain[p[j]]) ++j;
      if (j > i) {
        Put(s.substr(i, j - i));
        i = j;
        continue;
      }
      const char esc = kEscapeTable[c];
      if (esc == '/') {
        Put(options_.EscapeForwardSlashes ? std::string_view("\\/") : std::string_view("/"));
      } else if (esc == 'u') {
        PutU16(out_, c);
      } else {
        Put('\\');
        Put(esc);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const int len = internal::UTF8LeadByte(c, &cp);
    if (len == 0) {
      ++i;  // not the start of a character: dropped
      continue;
    }
    if (i + len > n) return Failure(WithStackHook(InvalidUtf8SequenceError));
    if (!options_.EscapeUnicode) {
      Put(s.substr(i, len));
    } else {
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
      if (len == 4) {
        const std::uint32_t v = cp - 0x10000;
        PutU16(out_, 0xD800 + ((v >> 10) & 0x3ff));
        PutU16(out_, 0xDC00 + (v & 0x3ff));
      } else {
        PutU16(out_, cp);
      }
    }
    i += len;
  }
  Put('"');
  return Ok();
}

Result<void> Dumper::AppendValue(const Slice& s, int depth, std::size_t* used) {
  VZ_TRY(MaybeFlush());
  // The common well-formed values straight from their bytes; anything the
  // checks here do not vouch for goes the general way below, which gives
  // the readers' own errors.
  const std::uint8_t* p = s.data();
  const std::size_t n = s.size();
  if (n != 0) {
    const std::uint8_t h = p[0];
    if (h >= 0x40 && h <= 0xbe) {
      const std::size_t len = h - 0x40;
      if (len < n) {
        *used = len + 1;
        return AppendString(std::string_view(reinterpret_cast<const char*>(p + 1), len));
      }
    } else if (h >= 0x30 && h <= 0x3f) {
      *used = 1;
      if (h <= 0x39) {
        Put(static_cast<char>('0' + (h - 0x30)));
      } else {
        Put('-');
        Put(static_cast<char>('0' + (0x40 - h)));
      }
      return Ok();
    } else if (h >= 0x20 && h <= 0x2f) {
      const int k = h <= 0x27 ? h - 0x1f : h - 0x27;
      if (static_cast<std::size_t>(k) < n) {
        std::uint64_t u = internal::ReadLE(p + 1, k);
        char buf[24];
        std::to_chars_result r;
        if (h <= 0x27) {
          if (k < 8 && (u >> (8 * k - 1)) != 0) u |= ~std::uint64_t{0} << (8 * k);  // sign-extend
          r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(u));
        } else {
          r = std::to_chars(buf, buf + sizeof buf, u);
        }
        Put(std::string_view(buf, r.ptr - buf));
        *used = 1 + k;
        return Ok();
      }
    } else if (h == 0x1b) {
      if (n >= 9) {
        *used = 9;
        return AppendDouble(std::bit_cast<double>(internal::ReadLE(p + 1, 8)));
      }
    } else if (h >= 0x18 && h <= 0x1a) {
      *used = 1;
      Put(h == 0x18 ? std::string_view("null") : h == 0x1a ? std::string_view("true") : std::string_view("false"));
      return Ok();
    } else if (h == 0xbf) {
      if (n >= 9) {
        const std::uint64_t len = internal::ReadLE(p + 1, 8);
        if (len <= n - 9) {
          *used = 9 + len;
          return AppendString(std::string_view(reinterpret_cast<const char*>(p + 9), len));
        }
      }
    } else if (h >= 0x01 && h <= 0x14 && h != 0x01 && h != 0x0a) {
      if (depth >= kMaxNestingDepth) return Failure(WithStackHook(NestingTooDeepError));
      if (h == 0x0b && n >= 3) {
        // The builder's usual object: one-byte size, count and offsets.
        const std::uint64_t total = p[1];
        const std::uint64_t count = p[2];
        if (total >= 3 && total <= n && count >= 2 && count <= total - 3) {
          internal::CompoundLayout l;
          l.head = h;
          l.total = total;
          l.count = count;
          l.table = total - count;
          l.data_end = l.table;
          l.w = 1;
          *used = total;
          return AppendObject(s, l, depth);
        }
      }
      if (h == 0x06 && n >= 3) {
        // The builder's usual array with an index: one-byte size, count
        // and offsets.
        const std::uint64_t total = p[1];
        const std::uint64_t count = p[2];
        if (total >= 3 && total <= n && count >= 2 && count <= total - 3) {
          internal::CompoundLayout l;
          l.head = h;
          l.total = total;
          l.count = count;
          l.table = total - count;
          l.data_end = l.table;
          l.w = 1;
          *used = total;
          return AppendArray(s, l, depth);
        }
      }
      auto layout = internal::ReadLayout(s);
      if (!layout) return Failure(layout.error());
      *used = layout->total;
      if (s.IsArray()) return AppendArray(s, *layout, depth);
      return AppendObject(s, *layout, depth);
    }
  }
  return AppendGeneric(s, depth);
}

// Members one after another, as the array iterator walks them: from the
// first, each next one right after the one before.
Result<void> Dumper::AppendArray(const Slice& s, const internal::CompoundLayout& l, int depth) {
  Put('[');
  if (l.count > 0) {
    auto first = internal::MemberOffset(s, l, 0);
    if (!first) return Failure(first.error());
    Slice current(s.data() + *first, l.data_end - *first);
    for (ValueLength i = 0; i < l.count; ++i) {
      if (i != 0) Put(',');
      std::size_t used = 0;
      VZ_TRY(AppendValue(current, depth + 1, &used));
      if (i + 1 == l.count) break;
      if (used == 0) {
        auto next = current.Next();
        if (!next) return Failure(next.error());
        current = *next;
      } else {
        current = used >= current.size() ? Slice() : Slice(current.data() + used, current.size() - used);
      }
    }
  }
  Put(']');
  return Ok();
}

// Members in index order (storage order for unindexed objects), as the
// object iterator walks them.
Result<void> Dumper::AppendObject(const Slice& s, const internal::CompoundLayout& l, int depth) {
  Put('{');
  const bool sequential = l.head == 0x14;
  std::uint64_t off = l.data_start;
  for (ValueLength i = 0; i < l.count; ++i) {
    if (i != 0) Put(',');
    if (!sequential && l.count > 1) {
      // The index entry, checked as the readers check it.
      off = internal::ReadLE(s.data() + l.table + i * l.w, l.w);
      if (off < FirstSubOffsetOfHead(l.head) || off >= l.table) return Failure(WithStackHook(CorruptValueError));
    }
    // Past the end (a corrupt unindexed object) the key is None, and
    // AppendKey gives the readers' error for it.
    const Slice key = off < l.data_end ? Slice(s.data() + off, l.data_end - off) : Slice();
    std::size_t key_size = 0;
    const std::uint8_t h = key.head();
    if (h >= 0x40 && h <= 0xbe && static_cast<std::size_t>(h - 0x40) < key.size()) {
      key_size = h - 0x40 + 1;
      VZ_TRY(AppendString(std::string_view(reinterpret_cast<const char*>(key.data() + 1), key_size - 1)));
    } else {
      VZ_TRY(AppendKey(key));
      auto size = key.ByteSize();
      if (!size) return Failure(size.error());
      key_size = *size;
    }
    Put(':');
    const Slice value = key_size >= key.size() ? Slice() : Slice(key.data() + key_size, key.size() - key_size);
    std::size_t used = 0;
    VZ_TRY(AppendValue(value, depth + 1, &used));
    if (sequential) {
      if (used == 0) {
        auto size = value.ByteSize();
        if (!size) return Failure(size.error());
        used = *size;
      }
      off += key_size + used;
    }
  }
  Put('}');
  return Ok();
}

// A key that is not a short string: a long string, or an integer id that
// the translator turns into text.
Result<void> Dumper::AppendKey(const Slice& key) {
  if (key.IsString()) {
    auto text = key.GetStringUTF8();
    if (!text) return Failure(text.error());
    return AppendString(*text);
  }
  std::string storage;
  auto text = KeyText(key, storage, options_.Translator);
  if (!text) return Failure(text.error());
  if (text->empty()) return Failure(Slice().GetStringUTF8().error());  // translated to nothing
  return AppendString(*text);
}

Result<void> Dumper::AppendGeneric(const Slice& s, int depth) {
  switch (s.Type()) {
    case ValueType::Null:
      Put("null");
      return Ok();
    case ValueType::Bool:
      Put(s.IsTrue() ? "true" : "false");
      return Ok();
    case ValueType::Int:
    case ValueType::SmallInt: {
      auto v = s.GetInt();
      if (!v) return Failure(v.error());
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v);
      Put(std::string_view(buf, r.ptr - buf));
      return Ok();
    }
    case ValueType::UInt: {
      auto v = s.GetUInt();
      if (!v) return Failure(v.error());
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v);
      Put(std::string_view(buf, r.ptr - buf));
      return Ok();
    }
    case ValueType::Double: {
      auto v = s.GetDouble();
      if (!v) return Failure(v.error());
      return AppendDouble(*v);
    }
    case ValueType::String: {
      auto v = s.GetStringUTF8();
      if (!v) return Failure(v.error());
      return AppendString(*v);
    }
    case ValueType::Array: {
      if (depth >= kMaxNestingDepth) return Failure(WithStackHook(NestingTooDeepError));
      auto it = NewArrayIterator(s);
      if (!it) return Failure(it.error());
      Put('[');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto v = it->Value();
        if (!v) return Failure(v.error());
        std::size_t used = 0;
        VZ_TRY(AppendValue(*v, depth + 1, &used));
        VZ_TRY(it->Next());
      }
      Put(']');
      return Ok();
    }
    case ValueType::Object: {
      if (depth >= kMaxNestingDepth) return Failure(WithStackHook(NestingTooDeepError));
      auto it = NewObjectIterator(s);
      if (!it) return Failure(it.error());
      Put('{');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto k = it->Key(true, options_.Translator);
        if (!k) return Failure(k.error());
        auto text = k->GetStringUTF8();
        if (!text) return Failure(text.error());
        VZ_TRY(AppendString(*text));
        Put(':');
        auto v = it->Value();
        if (!v) return Failure(v.error());
        std::size_t used = 0;
        VZ_TRY(AppendValue(*v, depth + 1, &used));
        VZ_TRY(it->Next());
      }
      Put('}');
      return Ok();
    }
    default:
      break;
  }
  switch (options_.UnsupportedTypeBehavior) {
    case NullifyUnsupportedType:
      Put("null");
      return Ok();
    case ConvertUnsupportedType:
      Put(fmt::format("\"(non-representable type {})\"", trenbin::String(s.Type())));
      return Ok();
    default:
      return Failure(WithStackHook(NoJSONEquivalentError));
  }
}

Result<std::string> Slice::JSONString() const { return JSONString(DumperOptions{}); }

Result<std::string> Slice::JSONString(const DumperOptions& options) const {
  std::string out;
  StringWriter w(&out);
  Dumper d(w, options);
  VZ_TRY(d.Append(*this));
  return out;
}

}  // namespace vivodareze::trenbin
