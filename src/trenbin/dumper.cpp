#include "trenbin/dumper.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/strings/stops.h"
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

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The bytes never written as they are (control bytes, '"', '\\', bytes of
// multi-byte characters), and '/' when the options say so.
constexpr unsigned kSpecial = strings::kStringStops | strings::kHigh;
constexpr unsigned kSpecialOrSlash = kSpecial | strings::kSlash;

// Index of the first byte of s that is not written as it is, or s.size().
std::size_t PlainPrefix(std::string_view s, bool slash) {
  const char* const end = s.data() + s.size();
  const char* stop =
      slash ? strings::FindStop<kSpecialOrSlash>(s.data(), end) : strings::FindStop<kSpecial>(s.data(), end);
  return static_cast<std::size_t>(stop - s.data());
}

// Writes \uXXXX at p.
void PutU16(char* p, std::uint32_t v) {
  const char buf[6] = {'\\', 'u', kHexUpper[(v >> 12) & 0xf], kHexUpper[(v >> 8) & 0xf], kHexUpper[(v >> 4) & 0xf],
                       kHexUpper[v & 0xf]};
  std::memcpy(p, buf, 6);
}

}  // namespace
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v at out (room for 20) and returns the end:
// two digits per step, from the last ones.
char* WriteUInt(char* out, std::uint64_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  int len = 2;
  for (std::uint64_t bound = 100; len < 20 && v >= bound; bound *= 10) ++len;
  char* p = out + len;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v < 10) {
    p[-1] = static_cast<char>('0' + v);
  } else {
    std::memcpy(p - 2, kDigitPairs + 2 * v, 2);
  }
  return out + len;
}

char* WriteInt(char* out, std::int64_t v) {
  if (v >= 0) return WriteUInt(out, static_cast<std::uint64_t>(v));
  *out = '-';
  return WriteUInt(out + 1, ~static_cast<std::uint64_t>(v) + 1);
}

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
    n = WriteUInt(buf + n, a / 16) - buf;
    // The sixteenths as written: eight bytes copied, the length kept.
    static constexpr char kFractions[16][8] = {"",      ".0625", ".125", ".1875", ".25", ".3125", ".375", ".4375",
                                               ".5",    ".5625", ".625", ".6875", ".75", ".8125", ".875", ".9375"};
    static constexpr std::uint8_t kFractionLength[16] = {0, 5, 4, 5, 3, 5, 4, 5, 2, 5, 4, 5, 3, 5, 4, 5};
    std::memcpy(buf + n, kFractions[a % 16], 8);
    return n + kFractionLength[a % 16];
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
  // Exactly a StringWriter (not a writer derived from it, whose Write may
  // do more): its string takes the text directly.
  if (typeid(w) == typeid(StringWriter)) {
    direct_ = static_cast<StringWriter&>(w).target();
    out_ = direct_;
  }
}

Dumper NewDumper(Writer& w, const DumperOptions* options) {
  return Dumper(w, options != nullptr ? *options : DumperOptions{});
}

void Dumper::Begin() {
  pos_ = out_->data() + out_->size();
  end_ = pos_;
}

void Dumper::End() { out_->resize(static_cast<std::size_t>(pos_ - out_->data())); }

void Dumper::Grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(pos_ - out_->data());
  std::size_t size = out_->capacity();
  if (used + n > size) size = std::max(used + n, 2 * size);
  // The room past the text is never read before it is written.
  out_->resize_and_overwrite(size, [](char*, std::size_t k) { return k; });
  pos_ = out_->data() + used;
  end_ = out_->data() + out_->size();
}

void Dumper::Put(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(Room(s.size()), s.data(), s.size());
  pos_ += s.size();
}

bool Dumper::Flush() {
  if (direct_ != nullptr) return true;
  const std::size_t used = static_cast<std::size_t>(pos_ - chunk_.data());
  if (used == 0) return true;
  IOResult r = w_.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk_.data()), used));
  pos_ = chunk_.data();
  if (r.err) return Fail(WithStackHook(r.err));
  return true;
}

Result<void> Dumper::Append(const Slice& s) {
  Begin();
  std::size_t used = 0;
  const bool ok = AppendValue(s, 0, &used);
  Error err = std::move(err_);
  err_ = Error();
  // The text written before an error still goes to the writer.
  const bool flushed = Flush();
  End();
  if (!ok) return Failure(std::move(err));
  if (!flushed) return Failure(std::move(err_));
  return Ok();
}

void Dumper::AppendDouble(double d) {
  if (std::isfinite(d)) {
    pos_ += FormatFinite(d, Room(40));
    return;
  }
  Put(FormatDouble(d));
}

bool Dumper::AppendString(std::string_view s, std::size_t readable) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n < 16 && readable >= 16) {
    // A short string inside a larger value: sixteen bytes are there to
    // load, the bytes past its end are left out.
    i = options_.EscapeForwardSlashes ? strings::FindStopShort<kSpecialOrSlash>(s.data(), n)
                                      : strings::FindStopShort<kSpecial>(s.data(), n);
  } else {
    i = PlainPrefix(s, options_.EscapeForwardSlashes);
  }
  if (i == n) {
    // The common string without anything to escape: one copy.
    char* p = Room(n + 2);
    p[0] = '"';
    internal::CopyBytes(p + 1, s.data(), n);
    p[n + 1] = '"';
    pos_ += n + 2;
    return true;
  }
  Put('"');
  Put(s.substr(0, i));
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      const char esc = kEscapeTable[c];
      if (esc == 0 || (esc == '/' && !options_.EscapeForwardSlashes)) {
        // A run of bytes that need no escaping, copied in one go.
        const std::size_t run = 1 + PlainPrefix(s.substr(i + 1), options_.EscapeForwardSlashes);
        Put(s.substr(i, run));
        i += run;
        continue;
      }
      char* out = Room(6);
      if (esc == 'u') {
        PutU16(out, c);
        pos_ += 6;
      } else {
        out[0] = '\\';
        out[1] = esc;
        pos_ += 2;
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
    if (i + len > n) return Fail(WithStackHook(InvalidUtf8SequenceError));
    if (!options_.EscapeUnicode) {
      Put(s.substr(i, len));
    } else {
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
      char* out = Room(12);
      if (len == 4) {
        const std::uint32_t v = cp - 0x10000;
        PutU16(out, 0xD800 + ((v >> 10) & 0x3ff));
        PutU16(out + 6, 0xDC00 + (v & 0x3ff));
        pos_ += 12;
      } else {
        PutU16(out, cp);
        pos_ += 6;
      }
    }
    i += len;
  }
  Put('"');
  return true;
}

[[gnu::always_inline]] inline std::size_t Dumper::AppendScalar(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t h = p[0];
  if (h >= 0x40 && h <= 0xbe) {
    const std::size_t len = h - 0x40;
    if (len >= n) return 0;
    return AppendString(std::string_view(reinterpret_cast<const char*>(p + 1), len), n - 1) ? len + 1 : kScalarFailed;
  }
  if (h >= 0x30 && h <= 0x3f) {
    char* out = Room(2);
    if (h <= 0x39) {
      out[0] = static_cast<char>('0' + (h - 0x30));
      pos_ += 1;
    } else {
      out[0] = '-';
      out[1] = static_cast<char>('0' + (0x40 - h));
      pos_ += 2;
    }
    return 1;
  }
  if (h >= 0x20 && h <= 0x2f) {
    const int k = h <= 0x27 ? h - 0x1f : h - 0x27;
    if (static_cast<std::size_t>(k) >= n) return 0;
    std::uint64_t u = 0;
    if (n >= 9 && std::endian::native == std::endian::little) {
      // Eight bytes are there to load: one load, the bytes of the value kept.
      std::memcpy(&u, p + 1, 8);
      if (k < 8) u &= (std::uint64_t{1} << (8 * k)) - 1;
    } else {
      u = internal::ReadLE(p + 1, k);
    }
    char* out = Room(24);
    if (h <= 0x27) {
      if (k < 8 && (u >> (8 * k - 1)) != 0) u |= ~std::uint64_t{0} << (8 * k);  // sign-extend
      pos_ = WriteInt(out, static_cast<std::int64_t>(u));
    } else {
      pos_ = WriteUInt(out, u);
    }
    return 1 + k;
  }
  if (h == 0x1b) {
    if (n < 9) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, p + 1, 8);
    if constexpr (std::endian::native != std::endian::little) bits = internal::ReadLE(p + 1, 8);
    AppendDouble(std::bit_cast<double>(bits));
    return 9;
  }
  if (h >= 0x18 && h <= 0x1a) {
    // Four bytes always written, the length kept.
    char* out = Room(5);
    if (h == 0x18) {
      std::memcpy(out, "null", 4);
      pos_ += 4;
    } else if (h == 0x1a) {
      std::memcpy(out, "true", 4);
      pos_ += 4;
    } else {
      std::memcpy(out, "false", 5);
      pos_ += 5;
    }
    return 1;
  }
  if (h == 0xbf && n >= 9) {
    const std::uint64_t len = internal::ReadLE(p + 1, 8);
    if (len > n - 9) return 0;
    return AppendString(std::string_view(reinterpret_cast<const char*>(p + 9), len)) ? 9 + len : kScalarFailed;
  }
  return 0;
}

[[gnu::always_inline]] inline bool Dumper::AppendMember(const Slice& s, int depth, std::size_t* used) {
  if (!MaybeFlush()) return false;
  if (!s.empty()) {
    const std::size_t u = AppendScalar(s.data(), s.size());
    if (u == kScalarFailed) return false;
    if (u != 0) {
      *used = u;
      return true;
    }
  }
  return AppendOther(s, depth, used);
}

bool Dumper::AppendValue(const Slice& s, int depth, std::size_t* used) {
  if (!MaybeFlush()) return false;
  // The common well-formed values straight from their bytes; anything the
  // checks here do not vouch for goes the general way, which gives the
  // readers' own errors.
  if (!s.empty()) {
    const std::size_t u = AppendScalar(s.data(), s.size());
    if (u == kScalarFailed) return false;
    if (u != 0) {
      *used = u;
      return true;
    }
  }
  return AppendOther(s, depth, used);
}

bool Dumper::AppendOther(const Slice& s, int depth, std::size_t* used) {
  const std::uint8_t* p = s.data();
  const std::size_t n = s.size();
  if (n != 0) {
    const std::uint8_t h = p[0];
    if (h >= 0x01 && h <= 0x14 && h != 0x01 && h != 0x0a) {
      if (depth >= kMaxNestingDepth) return Fail(WithStackHook(NestingTooDeepError));
      if (h == 0x0b || h == 0x0c || h == 0x06 || h == 0x07) {
        // The builder's usual object or indexed array: one- or two-byte
        // size, count and offsets, at least two members.
        const int w = h <= 0x07 ? h - 0x05 : h - 0x0a;
        const std::uint64_t header = 1 + 2 * static_cast<std::uint64_t>(w);
        if (n >= header) {
          const std::uint64_t total = internal::ReadLE(p + 1, w);
          const std::uint64_t count = internal::ReadLE(p + 1 + w, w);
          if (total >= header && total <= n && count >= 2 && count <= (total - header) / w) {
            internal::CompoundLayout l;
            l.head = h;
            l.total = total;
            l.count = count;
            l.table = total - count * w;
            l.data_end = l.table;
            l.w = w;
            *used = total;
            return h >= 0x0b ? AppendObject(s, l, depth) : AppendArray(s, l, depth);
          }
        }
      }
      if ((h == 0x14 || h == 0x13) && n >= 3 && p[1] < 0x80) {
        // A compact value of fewer than 128 bytes (one-byte size) whose
        // count, stored backwards at its end, fits one byte.
        const std::uint64_t total = p[1];
        if (total >= 3 && total <= n && p[total - 1] < 0x80) {
          internal::CompoundLayout l;
          l.head = h;
          l.total = total;
          l.count = p[total - 1];
          l.data_start = 2;
          l.data_end = total - 1;
          if (l.count <= (l.data_end - l.data_start) / (h == 0x14 ? 2 : 1)) {
            *used = total;
            return h == 0x14 ? AppendObject(s, l, depth) : AppendArray(s, l, depth);
          }
        }
      }
      auto layout = internal::ReadLayout(s);
      if (!layout) return Fail(layout);
      *used = layout->total;
      if (s.IsArray()) return AppendArray(s, *layout, depth);
      return AppendObject(s, *layout, depth);
    }
  }
  return AppendGeneric(s, depth);
}

// Members one after another, as the array iterator walks them: from the
// first, each next one right after the one before.
bool Dumper::AppendArray(const Slice& s, const internal::CompoundLayout& l, int depth) {
  Put('[');
  if (l.count > 0) {
    std::uint64_t first = 0;
    if ((l.head == 0x06 || l.head == 0x07) && l.count > 1) {
      // The index entry of the first member, checked as the readers check it.
      first = internal::ReadLE(s.data() + l.table, l.w);
      if (first < FirstSubOffsetOfHead(l.head) || first >= l.table) return Fail(WithStackHook(CorruptValueError));
    } else {
      auto r = internal::MemberOffset(s, l, 0);
      if (!r) return Fail(r);
      first = *r;
    }
    Slice current(s.data() + first, l.data_end - first);
    for (ValueLength i = 0; i < l.count; ++i) {
      if (i != 0) Put(',');
      std::size_t used = 0;
      if (!AppendMember(current, depth + 1, &used)) return false;
      if (i + 1 == l.count) break;
      if (used == 0) {
        auto next = current.Next();
        if (!next) return Fail(next);
        current = *next;
      } else {
        current = used >= current.size() ? Slice() : Slice(current.data() + used, current.size() - used);
      }
    }
  }
  Put(']');
  return true;
}

// Members in index order (storage order for unindexed objects), as the
// object iterator walks them.
bool Dumper::AppendObject(const Slice& s, const internal::CompoundLayout& l, int depth) {
  Put('{');
  const bool sequential = l.head == 0x14;
  std::uint64_t off = l.data_start;
  for (ValueLength i = 0; i < l.count; ++i) {
    if (i != 0) Put(',');
    if (!sequential && l.count > 1) {
      // The index entry, checked as the readers check it.
      off = l.w == 1 ? s.data()[l.table + i] : internal::ReadLE(s.data() + l.table + i * l.w, l.w);
      if (off < FirstSubOffsetOfHead(l.head) || off >= l.table) return Fail(WithStackHook(CorruptValueError));
    }
    // Past the end (a corrupt unindexed object) the key is None, and
    // AppendKey gives the readers' error for it.
    const Slice key = off < l.data_end ? Slice(s.data() + off, l.data_end - off) : Slice();
    std::size_t key_size = 0;
    const std::uint8_t h = key.head();
    if (h >= 0x40 && h <= 0xbe && static_cast<std::size_t>(h - 0x40) < key.size()) {
      key_size = h - 0x40 + 1;
      if (!AppendString(std::string_view(reinterpret_cast<const char*>(key.data() + 1), key_size - 1), key.size() - 1)) {
        return false;
      }
    } else {
      if (!AppendKey(key)) return false;
      auto size = key.ByteSize();
      if (!size) return Fail(size);
      key_size = *size;
    }
    Put(':');
    const Slice value = key_size >= key.size() ? Slice() : Slice(key.data() + key_size, key.size() - key_size);
    std::size_t used = 0;
    if (!AppendMember(value, depth + 1, &used)) return false;
    if (sequential && i + 1 < l.count) {
      // The next member follows this value (after the last one nothing is
      // read, as the iterator reads nothing).
      if (used == 0) {
        auto size = value.ByteSize();
        if (!size) return Fail(size);
        used = *size;
      }
      off += key_size + used;
    }
  }
  Put('}');
  return true;
}

// A key that is not a short string: a long string, or an integer id that
// the translator turns into text.
bool Dumper::AppendKey(const Slice& key) {
  if (key.IsString()) {
    auto text = key.GetStringUTF8();
    if (!text) return Fail(text);
    return AppendString(*text);
  }
  std::string storage;
  auto text = KeyText(key, storage, options_.Translator);
  if (!text) return Fail(text);
  if (text->empty()) return Fail(Slice().GetStringUTF8());  // translated to nothing
  return AppendString(*text);
}

bool Dumper::AppendGeneric(const Slice& s, int depth) {
  switch (s.Type()) {
    case ValueType::Null:
      Put("null");
      return true;
    case ValueType::Bool:
      Put(s.IsTrue() ? "true" : "false");
      return true;
    case ValueType::Int:
    case ValueType::SmallInt: {
      auto v = s.GetInt();
      if (!v) return Fail(v);
      char* out = Room(24);
      pos_ = WriteInt(out, *v);
      return true;
    }
    case ValueType::UInt: {
      auto v = s.GetUInt();
      if (!v) return Fail(v);
      char* out = Room(24);
      pos_ = WriteUInt(out, *v);
      return true;
    }
    case ValueType::Double: {
      auto v = s.GetDouble();
      if (!v) return Fail(v);
      AppendDouble(*v);
      return true;
    }
    case ValueType::String: {
      auto v = s.GetStringUTF8();
      if (!v) return Fail(v);
      return AppendString(*v);
    }
    case ValueType::Array: {
      if (depth >= kMaxNestingDepth) return Fail(WithStackHook(NestingTooDeepError));
      auto it = NewArrayIterator(s);
      if (!it) return Fail(it);
      Put('[');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto v = it->Value();
        if (!v) return Fail(v);
        std::size_t used = 0;
        if (!AppendValue(*v, depth + 1, &used)) return false;
        if (auto r = it->Next(); !r) return Fail(r);
      }
      Put(']');
      return true;
    }
    case ValueType::Object: {
      if (depth >= kMaxNestingDepth) return Fail(WithStackHook(NestingTooDeepError));
      auto it = NewObjectIterator(s);
      if (!it) return Fail(it);
      Put('{');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto k = it->Key(true, options_.Translator);
        if (!k) return Fail(k);
        auto text = k->GetStringUTF8();
        if (!text) return Fail(text);
        if (!AppendString(*text)) return false;
        Put(':');
        auto v = it->Value();
        if (!v) return Fail(v);
        std::size_t used = 0;
        if (!AppendValue(*v, depth + 1, &used)) return false;
        if (auto r = it->Next(); !r) return Fail(r);
      }
      Put('}');
      return true;
    }
    default:
      break;
  }
  switch (options_.UnsupportedTypeBehavior) {
    case NullifyUnsupportedType:
      Put("null");
      return true;
    case ConvertUnsupportedType:
      Put(fmt::format("\"(non-representable type {})\"", trenbin::String(s.Type())));
      return true;
    default:
      return Fail(WithStackHook(NoJSONEquivalentError));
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
