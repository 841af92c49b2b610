// The server version text of the database ("3.11.4"), its parts and an order
// on versions: major "." minor "." sub, where sub is everything after the
// second dot (it may hold further dots or a suffix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/record/fields.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

struct Version : record::TextType {
  using TextType::TextType;

  // The text before the first dot as a decimal integer (0 when it is not one).
  int64_t Major() const;
  // The text between the first and second dots; 0 without a dot.
  int64_t Minor() const;
  // Everything after the second dot; empty with fewer than two dots.
  std::string Sub() const;
  // Sub as a decimal integer, or nothing when it is not one (empty included).
  std::optional<int64_t> SubInt() const;
  // -1, 0 or 1: majors, then minors, then subs as numbers when both are
  // numbers, else as texts byte by byte.
  int CompareTo(const Version& other) const;
};

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
