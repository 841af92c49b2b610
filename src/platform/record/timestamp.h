// A time stamp that keeps the zone offset it was made with.
//
// Records carry time stamps that travel as RFC 3339 text and must come back
// exactly as they went out: the same instant in the same zone. The value
// that was never set is the first instant of year 1 in UTC, which lies far
// outside the range of a nanosecond `Time`, so the stamp counts seconds from
// that instant itself.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::record {

class Timestamp {
 public:
  // The zero stamp: 0001-01-01T00:00:00Z.
  Timestamp() = default;

  // The instant t shown in the zone `offset_seconds` east of UTC.
  static Timestamp FromTime(Time t, int32_t offset_seconds = 0);
  // The instant t shown in the process's local zone.
  static Timestamp Local(Time t);
  // A stamp from its parts; month 1..12, day 1..31, nanos below 1e9.
  static Result<Timestamp> FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                                     int32_t nanos, int32_t offset_seconds);

  // Reads RFC 3339 text: "2006-01-02T15:04:05.999999999+07:00" or "...Z".
  static Result<Timestamp> Parse(std::string_view text);
  // Writes RFC 3339 text with up to nine fraction digits (trailing zeros
  // dropped) and the offset, or Z for offset 0. Fails for years outside
  // 0..9999, which the text form cannot hold.
  Result<std::string> Format() const;

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  // The instant as a Time; instants outside Time's range saturate.
  Time ToTime() const;
  int32_t offset_seconds() const { return offset_; }
  // The same instant shown in another zone.
  Timestamp In(int32_t offset_seconds) const;

  // Orders by instant only.
  bool Before(const Timestamp& o) const;
  bool After(const Timestamp& o) const { return o.Before(*this); }
  bool SameInstant(const Timestamp& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }

  // Equal as stored: the same instant in the same zone.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0 .. 999'999'999
  int32_t offset_ = 0;   // seconds east of UTC
};

}  // namespace vivodareze::record
