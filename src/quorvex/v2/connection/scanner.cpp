#include "quorvex/v2/connection/scanner.h"

namespace vivodareze::quorvex::v2::connection {

namespace {
const Error kUnexpectedEnd = Sentinel("unexpected end of JSON input");
}

Result<std::optional<size_t>> ValueScanner::Scan(std::string_view text, bool at_end) {
  if (!started_) {
    if (text.empty()) {
      if (at_end) return Failure(kUnexpectedEnd);
      return std::optional<size_t>();
    }
    started_ = true;
    char c = text[0];
    if (c == '{' || c == '[') {
      depth_ = 1;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '}' || c == ']' || c == ',' || c == ':') {
      return Failure(Errorf("invalid character '{}' looking for beginning of value", c));
    } else {
      scalar_ = true;
    }
    pos_ = 1;
  }
  for (; pos_ < text.size(); ++pos_) {
    char c = text[pos_];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return std::optional<size_t>(pos_ + 1);
      }
      continue;
    }
    if (scalar_) {
      if (c == ',' || c == ']' || c == '}' || c == ':' || IsJSONBlank(c)) return std::optional<size_t>(pos_);
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return std::optional<size_t>(pos_ + 1);
    }
  }
  if (at_end) {
    if (scalar_) return std::optional<size_t>(text.size());
    return Failure(kUnexpectedEnd);
  }
  return std::optional<size_t>();
}

}  // namespace vivodareze::quorvex::v2::connection
