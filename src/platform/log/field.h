// One structured field of a log record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::log {

// The text that stands for a secret wherever it would be shown: "<masked>" for
// a set secret, "" for an empty one. The secret itself is never kept.
std::string Masked(std::string_view secret);

struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>>;
  std::string name;
  Value value;
};

// Field makers, for records that hand their fields over as a list
// (std::vector<log::Field> LogFields() const).
inline Field Str(std::string name, std::string_view v) { return {std::move(name), std::string(v)}; }
inline Field Int(std::string name, int64_t v) { return {std::move(name), v}; }
inline Field Uint(std::string name, uint64_t v) { return {std::move(name), v}; }
inline Field Float(std::string name, double v) { return {std::move(name), v}; }
inline Field Bool(std::string name, bool v) { return {std::move(name), v}; }
inline Field Strs(std::string name, std::vector<std::string> v) { return {std::move(name), std::move(v)}; }
// A secret (key, token, password, JWT secret): written as Masked(v).
inline Field Secret(std::string name, std::string_view v) { return {std::move(name), Masked(v)}; }
// A duration, written as operators read it ("1.5s").
inline Field Dur(std::string name, Duration d) { return {std::move(name), FormatDuration(d)}; }
// An error under the name "error" (its text).
inline Field Err(const Error& err) { return {"error", err.Text()}; }

}  // namespace vivodareze::log
