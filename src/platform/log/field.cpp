/*
 * Builds named fields for log records, each maker settling which alternative of the value variant
 * a formatter will meet. Secrets, durations and errors become text here, so the formatters need no
 * case for them; the name "error" gets special placing on console lines.
 */
#include "platform/log/field.h"

#include <utility>

namespace vivodareze::log {

Field Str(std::string name, std::string_view v) { return {std::move(name), std::string(v)}; }
Field Int(std::string name, int64_t v) { return {std::move(name), v}; }
Field Uint(std::string name, uint64_t v) { return {std::move(name), v}; }
Field Float(std::string name, double v) { return {std::move(name), v}; }
Field Bool(std::string name, bool v) { return {std::move(name), v}; }
Field Strs(std::string name, std::vector<std::string> v) { return {std::move(name), std::move(v)}; }
Field Secret(std::string name, std::string_view v) { return {std::move(name), Masked(v)}; }
Field Dur(std::string name, Duration d) { return {std::move(name), FormatDuration(d)}; }
Field Err(const Error& err) { return {"error", err.Text()}; }

}  // namespace vivodareze::log
