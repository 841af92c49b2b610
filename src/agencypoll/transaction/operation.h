// The names of the agency's write operations, as its log carries them.
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::agencypoll::transaction {

struct Operation {
  std::string value;
  // "set" when no operation was given.
  std::string_view Get() const { return value.empty() ? std::string_view("set") : std::string_view(value); }
};

inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kReplace = "replace";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kPush = "push";
inline constexpr std::string_view kPop = "pop";
inline constexpr std::string_view kErase = "erase";
inline constexpr std::string_view kIncrement = "increment";
inline constexpr std::string_view kDecrement = "decrement";
inline constexpr std::string_view kObserve = "observe";
inline constexpr std::string_view kUnobserve = "unobserve";

}  // namespace vivodareze::agencypoll::transaction
