// JSON of records: the light half, for record headers and their users.
//
// A record package declares, next to its records:
//
//   VZ_JSON_DECLARE(TaskData)
//
// which declares, in the record's namespace,
//
//   Result<std::string> MarshalJSON(const TaskData&);
//   Result<void> UnmarshalJSON(std::string_view, TaskData&, json::ReadOptions = {});
//   std::string MaskedJSON(const TaskData&);
//
// and defines them once in a .cpp file that includes platform/json/binding.h:
//
//   VZ_JSON_DEFINE(TaskData)
//
// Generic code then calls json::Marshal(value) and json::Unmarshal<T>(text),
// which find those functions by argument-dependent lookup. The templates that
// walk field tables stay in the .cpp files of the packages that own the
// records, so a change of a record recompiles one file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::json {

enum class KeyMatch {
  // An exact key first, else one that differs only in ASCII letter case.
  kFoldCase,
  // Exact keys only.
  kExact,
};

// What a read may take beside its text when ReadOptions bound it: a value
// of few, small members (a handful of map entries, a short list) fits here
// whatever its text.
inline constexpr std::size_t kReadAllowance = std::size_t{1} << 20;

struct ReadOptions {
  KeyMatch keys = KeyMatch::kFoldCase;
  // When not 0: the value read may take at most this many bytes of memory
  // per byte of its text, plus kReadAllowance; a read that would take more
  // fails before it does. For text from a peer, whose tiny members (`"a":{}`)
  // would each become a map node or a record many times their size.
  std::size_t memory_per_byte = 0;
};

// The record as JSON text.
template <class T>
Result<std::string> Marshal(const T& value) {
  return MarshalJSON(value);
}

// Reads JSON text into a new value; keys the record does not know are
// ignored, missing keys leave zero values.
template <class T>
Result<T> Unmarshal(std::string_view text, ReadOptions options = {}) {
  T value{};
  auto r = UnmarshalJSON(text, value, options);
  if (!r) return Failure(r.error());
  return value;
}

// Reads JSON text into an existing value (fields not in the text keep their values).
template <class T>
Result<void> UnmarshalInto(std::string_view text, T& value, ReadOptions options = {}) {
  return UnmarshalJSON(text, value, options);
}

// Text shown in place of a secret that is set.
inline constexpr std::string_view kMasked = "<masked>";

// "<masked>" for a set secret, "" for an empty one.
inline std::string Mask(std::string_view secret) { return secret.empty() ? std::string() : std::string(kMasked); }

}  // namespace vivodareze::json

#define VZ_JSON_DECLARE(T)                                                                 \
  ::vivodareze::Result<std::string> MarshalJSON(const T& value);                          \
  ::vivodareze::Result<void> UnmarshalJSON(std::string_view text, T& value,               \
                                           ::vivodareze::json::ReadOptions options = {}); \
  std::string MaskedJSON(const T& value);
