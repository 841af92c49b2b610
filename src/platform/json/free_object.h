// A JSON object kept as read, with typed member lookups and in-place member
// changes. Index and view definitions travel through unchanged except for the
// few members the synchronization rewrites.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::json {

class FreeObject {
 public:
  FreeObject() = default;
  // Any JSON object text; an error for anything else.
  static Result<FreeObject> Parse(std::string_view json);
  static Result<FreeObject> FromValue(const json::Value& value);

  const json::Value* Find(std::string_view key) const;
  // Sets (or adds at the end) a member to the JSON text given (which must be
  // one valid JSON value).
  Result<void> SetRaw(std::string_view key, std::string json);
  void SetString(std::string_view key, std::string_view text);

  // Typed lookups: a member of the expected type gives its value; null gives
  // the default; another type or an absent member is an error naming it.
  Result<std::string> GetString(std::string_view key) const;
  Result<bool> GetBool(std::string_view key, bool must_exist = true) const;
  Result<double> GetNumber(std::string_view key) const;
  Result<std::vector<json::Value>> GetList(std::string_view key, bool must_exist = true) const;

  const std::vector<json::Member>& members() const { return members_; }
  std::string ToJSON() const;

 private:
  // Parsed values point into their text, so the object keeps every text its
  // members came from.
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::vector<json::Member> members_;
};

// Deep equality of two JSON values; numbers compare as numbers, object
// members regardless of their order.
bool JSONEqual(const json::Value& a, const json::Value& b);
bool operator==(const FreeObject& a, const FreeObject& b);

// The JSON text of a list of values.
std::string ArrayText(const std::vector<json::Value>& items);

}  // namespace vivodareze::json
