// A value of any shape, for targets that take whatever the encoded value
// holds (lists, objects keyed by text, numbers, texts, bytes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vivodareze::trenbin {

struct Generic {
  using List = std::vector<Generic>;
  using Map = std::map<std::string, Generic, std::less<>>;
  using Bytes = std::vector<std::uint8_t>;
  // monostate is null.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, List, Map> value;

  Generic() = default;
  template <class T>
    requires std::is_constructible_v<decltype(value), T&&>
  Generic(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a value converts freely

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  friend bool operator==(const Generic& a, const Generic& b) { return a.value == b.value; }
};

}  // namespace vivodareze::trenbin
