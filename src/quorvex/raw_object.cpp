/*
 * Copies one encoded value between its stored bytes and binary slices, so neither side borrows the
 * other's memory.
 */
#include "quorvex/raw_object.h"

#include <vector>

namespace vivodareze::quorvex {

Result<trenbin::OwnedSlice> RawObject::MarshalTBin() const {
  if (bytes.empty()) return trenbin::OwnedSlice(std::vector<std::uint8_t>{0x18});
  return trenbin::OwnedSlice(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<void> RawObject::UnmarshalTBin(trenbin::Slice s) {
  // The size is taken before anything is assigned, so a failure here leaves the old contents in
  // place.
  auto size = s.ByteSize();
  if (!size) return Failure(size.error());
  bytes.assign(reinterpret_cast<const char*>(s.data()), static_cast<size_t>(*size));
  return Ok();
}

}  // namespace vivodareze::quorvex
