#include "quorvex/v2/connection/scanner.h"

#include <cstring>

namespace vivodareze::quorvex::v2::connection {

namespace {
const Error kUnexpectedEnd = Sentinel("unexpected end of JSON input");
}  // namespace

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
  // Inside a string only a quote or a backslash matters: the bytes up to
  // the next of them are passed over in two searches (documents are mostly
  // string text, and this scan sees every byte of an answer). The next
  // quote is kept until the scan has passed it, so that a string full of
  // escapes is not searched to its end again at each of them.
  size_t quote = 0;
  bool quote_known = false;
  for (; pos_ < text.size(); ++pos_) {
    if (in_string_ && !escape_) {
      if (!quote_known || quote < pos_) {
        const void* q = std::memchr(text.data() + pos_, '"', text.size() - pos_);
        quote = q != nullptr ? static_cast<size_t>(static_cast<const char*>(q) - text.data()) : text.size();
        quote_known = true;
      }
      const void* b = std::memchr(text.data() + pos_, '\\', quote - pos_);
      pos_ = b != nullptr ? static_cast<size_t>(static_cast<const char*>(b) - text.data()) : quote;
      if (pos_ == text.size()) break;
    }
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
