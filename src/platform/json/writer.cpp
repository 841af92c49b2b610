#include "platform/json/writer.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/json/check.h"

namespace vivodareze::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool IsLineOrParagraphSeparator(std::string_view s, size_t i) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// Whether compacting keeps the byte as it stands: outside texts everything
// but white space and the quote, inside texts everything but the quote, the
// backslash, "<>&" and the lead byte of U+2028 and U+2029.
struct CompactTable {
  bool plain_outside[256];
  bool plain_inside[256];
  constexpr CompactTable() : plain_outside(), plain_inside() {
    for (int c = 0; c < 256; ++c) {
      plain_outside[c] = c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"';
      plain_inside[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2;
    }
  }
};
constexpr CompactTable kCompact;

}  // namespace

void AppendCompact(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  bool in_string = false;
  size_t i = 0;
  while (i < json.size()) {
    // The plain run up to the next byte that needs a look is copied at once.
    const bool* plain = in_string ? kCompact.plain_inside : kCompact.plain_outside;
    size_t run = i;
    while (run < json.size() && plain[static_cast<unsigned char>(json[run])]) ++run;
    out.append(json.data() + i, run - i);
    i = run;
    if (i == json.size()) break;
    const char c = json[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        out += c;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      // Keep the escape as written; its second byte cannot end the text.
      out += c;
      if (i + 1 < json.size()) out += json[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (IsLineOrParagraphSeparator(json, i)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(json[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
    ++i;
  }
}

std::string Compact(std::string_view json) {
  std::string out;
  AppendCompact(out, json);
  return out;
}

Result<void> AppendRaw(std::string& out, std::string_view json) {
  if (json.empty()) {
    out += "null";
    return Ok();
  }
  if (auto r = CheckAndAppendCompact(out, json); !r) return Failure(WithMessage(r.error(), "invalid raw JSON"));
  return Ok();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
  need_comma_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  need_comma_ = false;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
}

// Shortest round-trip text of v: plain decimal notation from 1e-6 up to
// 1e21, exponent notation ("1e-7", "1e+21") outside.
static std::string FormatDouble(double v) {
  std::string text = fmt::format("{}", v);
  const size_t e = text.find('e');
  const double abs = std::fabs(v);
  const bool exponent_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (e == std::string::npos) {
    if (!exponent_form) return text;
    text = fmt::format("{:e}", v);  // not reached for fmt's shortest output
    return text;
  }
  if (exponent_form) {
    // "1e-07" -> "1e-7": no leading zero in the exponent.
    std::string mant = text.substr(0, e);
    std::string sign = text.substr(e + 1, 1);
    std::string digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  // Expand "d.ddde+X" into plain notation.
  std::string mant = text.substr(0, e);
  const int exp = std::stoi(text.substr(e + 1));
  bool negative = false;
  if (!mant.empty() && mant[0] == '-') {
    negative = true;
    mant.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in `digits`
  const size_t dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

Result<void> Writer::Double(double v) {
  if (!std::isfinite(v)) return Failure(Errorf("unsupported number {}", v));
  BeforeValue();
  out_ += FormatDouble(v);
  return Ok();
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

Result<void> Writer::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return Ok();
  }
  // The separator goes before the text, and both come off again when the
  // text is refused.
  const size_t start = out_.size();
  const bool need_comma = need_comma_;
  const bool after_key = after_key_;
  BeforeValue();
  if (auto r = CheckAndAppendCompact(out_, json); !r) {
    out_.resize(start);
    need_comma_ = need_comma;
    after_key_ = after_key;
    return Failure(WithMessage(r.error(), "invalid raw JSON"));
  }
  return Ok();
}

}  // namespace vivodareze::json
