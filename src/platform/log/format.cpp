/*
 * Turns a log record into one line of text, a JSON object or a console line, by appending piece by
 * piece to a single string. Both forms gather the logger's fields before the record's own and
 * share the value writers, and wherever text is escaped AppendJSONString does it. The console form
 * differs in leaving simple texts bare and in sorting the fields. Nothing is kept between calls,
 * but the record only views its fields and message, so these must live until the call returns.
 */
#include "platform/log/format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vivodareze::log {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 82
  // AC, cp goes 0x02, 0x82, 0x20AC.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Well-formed bits are not enough: C0 80 decodes to 0, below the two-byte minimum of 0x80, and
  // is refused as overlong, as are surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// JSON has no literal for NaN or the infinities, so they are written as strings; a reader of the
// field must expect a number or a string.
void AppendFloatJSON(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void AppendJSONValue(std::string& out, const Field::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloatJSON(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            AppendJSONString(out, v[i]);
          }
          out += ']';
        } else {
          // Only the two integer alternatives get here; they are written in full decimal digits,
          // with no detour through double that would round large values.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

// An empty text returns false and so shows as a bare "name=". Bytes from 0x7F up ask for quotes,
// which sends non-ASCII text through the UTF-8 check of AppendJSONString.
bool NeedsQuote(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '\\' || c >= 0x7F) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Console quoting follows the JSON rules for the characters it escapes.
  AppendJSONString(out, s);
}

void AppendConsoleValue(std::string& out, const Field::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (NeedsQuote(*s)) {
      AppendQuoted(out, *s);
    } else {
      out += *s;
    }
    return;
  }
  // Handled apart from the JSON writer, which would put quotes around NaN and the infinities.
  if (const auto* d = std::get_if<double>(&value)) {
    if (std::isnan(*d)) {
      out += "NaN";
    } else if (std::isinf(*d)) {
      out += *d > 0 ? "+Inf" : "-Inf";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", *d);
    }
    return;
  }
  // Integers, booleans and lists look the same in both forms, so a list keeps its brackets and
  // quoted items on the console.
  AppendJSONValue(out, value);
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[31m";
    default:
      return "\x1b[1m\x1b[31m";
  }
}

// Each coloured part ends with its own reset, so no colour runs on into the text after it.
void AppendColored(std::string& out, std::string_view text, std::string_view color, bool enabled) {
  if (enabled) out += color;
  out += text;
  if (enabled) out += kReset;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        // Steps over one byte only, so the next byte is tried as a start of its own. A text ending
        // in the cut sequence E2 82 yields two replacement characters.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string FormatRFC3339(Time t, int offset_seconds) {
  using namespace std::chrono;
  // The offset is added before the split into days, so the date moves with the local time. floor
  // rounds towards the past, which keeps times before 1970 on the right day.
  auto secs = floor<seconds>(t) + seconds(offset_seconds);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on a positive number: -19800 gives 5
    // and 30, written "-05:30".
    int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600,
                   (off / 60) % 60);
  }
  return out;
}

std::string FormatJSON(const Record& r, int offset_seconds) {
  std::string out = "{\"level\":\"";
  out += LevelName(r.level);
  out += '"';
  for (auto fields : {r.logger_fields, r.fields}) {
    for (const Field& f : fields) {
      out += ',';
      AppendJSONString(out, f.name);
      out += ':';
      AppendJSONValue(out, f.value);
    }
  }
  out += ",\"time\":\"";
  out += FormatRFC3339(r.time, offset_seconds);
  out += "\",\"message\":";
  AppendJSONString(out, r.message);
  out += "}\n";
  return out;
}

std::string FormatConsole(const Record& r, int offset_seconds, bool color) {
  std::string out;
  AppendColored(out, FormatRFC3339(r.time, offset_seconds), kDarkGray, color);
  out += ' ';
  AppendColored(out, LevelTag(r.level), LevelColor(r.level), color);
  if (!r.message.empty()) {
    out += ' ';
    out += r.message;
  }
  // Pointers are sorted in place of the fields, which avoids copying names and values. They point
  // at the fields behind the spans, so they stay good after the loop's span copies are gone.
  std::vector<const Field*> fields;
  for (auto span : {r.logger_fields, r.fields}) {
    for (const Field& f : span) fields.push_back(&f);
  }
  // "error" first, then by name; equal names keep their order.
  std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
    bool ae = a->name == "error", be = b->name == "error";
    if (ae != be) return ae;
    return a->name < b->name;
  });
  for (const Field* f : fields) {
    out += ' ';
    bool is_error = f->name == "error";
    AppendColored(out, f->name + "=", is_error ? kRed : kCyan, color);
    // The colour codes must enclose the finished value, so it is rendered on its own first; other
    // values go straight into the line.
    if (is_error && color) {
      std::string v;
      AppendConsoleValue(v, f->value);
      AppendColored(out, v, kRed, true);
    } else {
      AppendConsoleValue(out, f->value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace vivodareze::log
