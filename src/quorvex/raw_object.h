// One encoded value exactly as it came from or goes to the server: JSON text
// or bytes of the binary document format.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex {

struct RawObject {
  std::string bytes;

  // The bytes unchanged.
  Result<std::string> MarshalJSON() const { return bytes; }
  // Replaces the contents with a copy of the data.
  Result<void> UnmarshalJSON(std::string_view data) {
    bytes.assign(data);
    return Ok();
  }
  // The bytes unchanged; an empty object is the binary format's null (0x18).
  Result<trenbin::OwnedSlice> MarshalTBin() const;
  // Replaces the contents with a copy of the value's bytes.
  Result<void> UnmarshalTBin(trenbin::Slice s);

  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawObject&, const RawObject&) = default;
};

}  // namespace vivodareze::quorvex
