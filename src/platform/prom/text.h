// The Prometheus text exposition format (version 0.0.4), written and read,
// and the JSON form served as "/metrics.json".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/model.h"
#include "platform/runtime/error.h"

namespace vivodareze::prom {

// The content type of the text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// HELP and TYPE lines, then the samples of each family.
std::string WriteText(const std::vector<MetricFamily>& families);

// Parses the text format: families in the order they appear. Bad input gives
// an error "text format parsing error in line N: <reason>".
Result<std::vector<MetricFamily>> ParseText(std::string_view text);

// The JSON form: an object mapping each family's name (ascending) to
// {"help", "type", "samples"}; each sample holds "value" and, when present,
// "quantile", "type" ("count" or "sum") and "labels". Non-finite values are
// left out; a family without samples has "samples": null.
std::string WriteJSON(const std::vector<MetricFamily>& families);

// Formats a sample value as the text format does ("NaN", "+Inf", "1.5").
std::string FormatValue(double v);

}  // namespace vivodareze::prom
