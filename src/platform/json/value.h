// A generic JSON value and the parser that makes it.
//
// Every node remembers the exact text it was parsed from, so raw JSON fields
// keep numbers and escapes as their sender wrote them, and numbers are read
// from their text without passing through a double. The parser is strict
// (RFC 8259, no trailing commas, no comments) and bounds the nesting depth,
// so hostile input gets an error rather than a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

struct Member;

class Value {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  bool boolean() const { return boolean_; }
  // The number as written.
  std::string_view number_text() const { return raw_; }
  // The decoded text of a string.
  const std::string& string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // The exact text of this value in the parsed input. Valid as long as the
  // input text is.
  std::string_view raw() const { return raw_; }

  // The last member with exactly this key, or null.
  const Value* Find(std::string_view key) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  std::string_view raw_;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Parses one JSON value that fills the whole text (white space around it
// allowed). The value's raw() views point into `text`.
Result<Value> Parse(std::string_view text);

// Whether the text is one valid JSON value.
bool Valid(std::string_view text);

// Maximum nesting of arrays and objects the parser accepts.
inline constexpr int kMaxDepth = 1000;

}  // namespace vivodareze::json
