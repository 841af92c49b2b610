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
// The builders are defined in field.cpp: each constructs the variant from
// another alternative, a template every includer would instantiate again.
Field Str(std::string name, std::string_view v);
Field Int(std::string name, int64_t v);
Field Uint(std::string name, uint64_t v);
Field Float(std::string name, double v);
Field Bool(std::string name, bool v);
Field Strs(std::string name, std::vector<std::string> v);
// A secret (key, token, password, JWT secret): written as Masked(v).
Field Secret(std::string name, std::string_view v);
// A duration, written as operators read it ("1.5s").
Field Dur(std::string name, Duration d);
// An error under the name "error" (its text).
Field Err(const Error& err);

}  // namespace vivodareze::log
