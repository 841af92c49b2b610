// The JSON form of gathered metrics ("/metrics.json").
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "platform/prom/text.h"

namespace vivodareze::prom {
namespace {

// A JSON string as the control plane writes them: quotes, backslashes and
// control characters escaped, and "<", ">", "&", U+2028, U+2029 as \uXXXX.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; unsigned keeps UTF-8 bytes out of it.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test above keeps a
      // sequence cut off at the end from being read past the string. Skipping two bytes here, plus
      // the loop's own step, consumes all three.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// One entry of a "samples" array. An absent quantile or an empty type leaves its key out of the
// JSON.
struct Sample {
  double value;
  std::optional<double> quantile;
  std::string_view type;
};

// JSON has no NaN or infinity, so such samples are left out. A summary whose quantiles are NaN
// still shows its count and sum.
bool IsValid(const Sample& s) { return std::isfinite(s.value) && (!s.quantile || std::isfinite(*s.quantile)); }

void AppendSample(std::string& out, const Sample& s, const std::vector<LabelPair>& labels) {
  fmt::format_to(std::back_inserter(out), "{{\"value\":{}", s.value);
  if (s.quantile) fmt::format_to(std::back_inserter(out), ",\"quantile\":{}", *s.quantile);
  if (!s.type.empty()) fmt::format_to(std::back_inserter(out), ",\"type\":\"{}\"", s.type);
  if (!labels.empty()) {
    // Labels come out in name order whatever their order in the metric; if a name repeats, emplace
    // keeps the first value.
    std::map<std::string_view, std::string_view> sorted;
    for (const auto& l : labels) sorted.emplace(l.name, l.value);
    out += ",\"labels\":{";
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      AppendString(out, v);
    }
    out += '}';
  }
  out += '}';
}

}  // namespace

std::string WriteJSON(const std::vector<MetricFamily>& families) {
  // Holds views and pointers into families, which outlives it. Of two families with the same name,
  // the first is kept.
  std::map<std::string_view, const MetricFamily*> sorted;
  for (const auto& f : families) sorted.emplace(f.name, &f);
  std::string out = "{";
  bool first_family = true;
  for (const auto& [name, f] : sorted) {
    if (!first_family) out += ',';
    first_family = false;
    AppendString(out, name);
    out += ":{\"help\":";
    AppendString(out, f->help);
    out += ",\"type\":";
    AppendString(out, TypeName(f->type));
    out += ",\"samples\":";
    std::string samples;
    // The opening bracket is written with the first accepted sample, so a rejected one leaves no
    // stray comma. An empty string at the end means no sample was accepted and becomes null.
    auto add = [&](const Sample& s, const Metric& m) {
      if (!IsValid(s)) return;
      samples += samples.empty() ? "[" : ",";
      AppendSample(samples, s, m.labels);
    };
    for (const auto& m : f->metrics) {
      switch (f->type) {
        case MetricType::kSummary:
          // A summary metric with three finite quantiles gives five samples: the three, then count
          // and sum.
          for (const auto& q : m.quantiles) add({q.value, q.quantile, ""}, m);
          add({m.sample_count, std::nullopt, "count"}, m);
          add({m.sample_sum, std::nullopt, "sum"}, m);
          break;
        case MetricType::kHistogram:
          break;
        default:
          add({m.value, std::nullopt, ""}, m);
      }
    }
    out += samples.empty() ? "null" : samples + "]";
    out += '}';
  }
  out += "}";
  return out;
}

}  // namespace vivodareze::prom
