/*
 * Gives metric types their text-format words, looks up labels and checks names, using plain ASCII
 * comparisons so that the locale has no say in which names are valid.
 */
#include "platform/prom/model.h"

namespace vivodareze::prom {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// The view points into this metric's own labels, so it lasts only while they stay unchanged. A
// label with an empty value is still found, unlike a missing one.
std::optional<std::string_view> Metric::Label(std::string_view name) const {
  for (const auto& l : labels) {
    if (l.name == name) return l.value;
  }
  return std::nullopt;
}

namespace {

bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

bool IsValidName(std::string_view name, bool colon) {
  if (name.empty() || !IsNameStart(name[0], colon)) return false;
  for (char c : name) {
    if (!IsNameChar(c, colon)) return false;
  }
  return true;
}

}  // namespace

bool IsValidMetricName(std::string_view name) { return IsValidName(name, true); }

bool IsValidLabelName(std::string_view name) { return IsValidName(name, false) && !name.starts_with("__"); }

}  // namespace vivodareze::prom
