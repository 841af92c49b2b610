// Helpers that let operations read one JSON reply into several targets,
// decode a member only when the caller gave a target, keep one value's raw
// text for later, and walk an array member element by element.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/decoder.h"

namespace vivodareze::quorvex::v2::sorveldb {

// Decodes one text into each target in turn; the first failure stops.
struct MultiUnmarshaller {
  std::vector<connection::Target> obj;
  // Encoders of the same targets, for MarshalJSON.
  std::vector<std::function<Result<std::string>()>> encoders;

  Result<void> UnmarshalJSON(std::string_view text) const;
  // The encoded targets merged into one object (a later key replaces an
  // earlier one), keys sorted.
  Result<std::string> MarshalJSON() const;
};

// Decodes into the target when there is one; without, the value is skipped.
struct UnmarshalInto {
  std::optional<connection::Target> obj;
  Result<void> UnmarshalJSON(std::string_view text) const;
};

// Keeps one value's JSON text to decode later.
struct ByteDecoder {
  std::string data;
  Result<void> UnmarshalJSON(std::string_view text) {
    data.assign(text);
    return Ok();
  }
  Result<void> Unmarshal(const connection::Target& target) const;
};

// An array member read element by element.
class JSONReader {
 public:
  Result<void> UnmarshalJSON(std::string_view text);
  // Decodes the next element; ErrEOF when none is left.
  Result<void> Read(const connection::Target& target);
  // False when no text was kept (the member was missing) or none is left.
  bool HasMore();

 private:
  bool kept_ = false;
  connection::Array array_;
};

}  // namespace vivodareze::quorvex::v2::sorveldb
