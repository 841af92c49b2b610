#include "trenbin/dumper.h"

#include <array>
#include <charconv>
#include <cmath>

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

void PutU16(std::string* out, std::uint32_t v) {
  char buf[6] = {'\\', 'u', kHexUpper[(v >> 12) & 0xf], kHexUpper[(v >> 8) & 0xf], kHexUpper[(v >> 4) & 0xf],
                 kHexUpper[v & 0xf]};
  out->append(buf, 6);
}

}  // namespace

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  const auto e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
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
  auto r = AppendValue(s, 0);
  auto f = Flush();
  if (!r) return r;
  return f;
}

Result<void> Dumper::AppendDouble(double d) {
  char buf[64];
  if (std::isfinite(d)) {
    // The common case without a temporary string.
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, sci.ptr - buf);
    const auto e = text.find('e');
    int exp = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
    if (exp < -4 || exp >= 6) {
      Put(text);
    } else {
      auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      Put(std::string_view(buf, fixed.ptr - buf));
    }
    return Ok();
  }
  Put(FormatDouble(d));
  return Ok();
}

Result<void> Dumper::AppendString(std::string_view s) {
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

Result<void> Dumper::AppendValue(const Slice& s, int depth) {
  VZ_TRY(MaybeFlush());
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
      if (depth >= kMaxNestingDepth) return Failure(WithStackHook(CorruptValueError));
      auto it = NewArrayIterator(s);
      if (!it) return Failure(it.error());
      Put('[');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto v = it->Value();
        if (!v) return Failure(v.error());
        VZ_TRY(AppendValue(*v, depth + 1));
        VZ_TRY(it->Next());
      }
      Put(']');
      return Ok();
    }
    case ValueType::Object: {
      if (depth >= kMaxNestingDepth) return Failure(WithStackHook(CorruptValueError));
      auto it = NewObjectIterator(s);
      if (!it) return Failure(it.error());
      Put('{');
      while (it->IsValid()) {
        if (!it->IsFirst()) Put(',');
        auto k = it->Key(true);
        if (!k) return Failure(k.error());
        auto text = k->GetStringUTF8();
        if (!text) return Failure(text.error());
        VZ_TRY(AppendString(*text));
        Put(':');
        auto v = it->Value();
        if (!v) return Failure(v.error());
        VZ_TRY(AppendValue(*v, depth + 1));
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
