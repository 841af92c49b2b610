// Finding where one JSON value ends, incrementally, without parsing it: the
// streamed array reader cuts its elements out of a reply body with it, and
// the JSON decoder uses it to read one value and leave what follows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::quorvex::v2::connection {

class ValueScanner {
 public:
  // Scans on from where the last call stopped. `text` starts at the value's
  // first byte and may have grown since the last call. Answers the value's
  // end offset, nothing while more text is needed (and `at_end` is false),
  // or an error for text that cannot hold one value.
  Result<std::optional<size_t>> Scan(std::string_view text, bool at_end);
  void Reset() { *this = ValueScanner(); }

 private:
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool scalar_ = false;
};

inline bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace vivodareze::quorvex::v2::connection
