/*
 * Converts between calendar dates, RFC 3339 text, Time and a count of seconds and nanoseconds from
 * the start of year 1. Text goes through Parse, which checks its shape, then FromCivil, which
 * checks the ranges and subtracts the offset to reach UTC. Format goes the other way, adding the
 * offset back before it splits out the date. Both directions rest on the day arithmetic at the
 * top.
 */
#include "platform/record/timestamp.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace vivodareze::record {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnixEpoch = 719162;
constexpr int64_t kUnixToInternal = kDaysToUnixEpoch * kSecondsPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so a leap day falls at the end of its year and needs no
  // special case: 2024-02-29 is day 365 (from 0) of year 2023, which comes out as 19782 days after
  // 1970-01-01.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, or the last day of a leap year would spill
  // into the next one. Day 19782 gives doe 8765; 8765 / 365 would be 24, but (8765 - 6) / 365 is
  // 23, so 2024-02-29 stays in the March-based year 2023.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1..12, as it indexes the table unchecked; FromCivil tests the month before it
// calls this.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 ns falls in second
// -1, not 0, which leaves 999'999'999 ns over rather than a negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::FromTime(Time t, int32_t offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  Timestamp ts;
  ts.seconds_ = FloorDiv(ns, 1'000'000'000) + kUnixToInternal;
  ts.nanos_ = static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000);
  ts.offset_ = offset_seconds;
  return ts;
}

Timestamp Timestamp::Local(Time t) {
  const int64_t ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(FloorDiv(ns, 1'000'000'000));
  std::tm tm{};
  int32_t offset = 0;
  // The offset is the one in force at t itself, so daylight saving time is accounted for; if the
  // conversion fails, offset 0 stays.
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  return FromTime(t, offset);
}

Result<Timestamp> Timestamp::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                                       int32_t nanos, int32_t offset_seconds) {
  if (month < 1 || month > 12) return Failure(New("month out of range"));
  if (day < 1 || day > DaysIn(year, month)) return Failure(New("day out of range"));
  if (hour < 0 || hour > 23) return Failure(New("hour out of range"));
  if (minute < 0 || minute > 59) return Failure(New("minute out of range"));
  if (second < 0 || second > 59) return Failure(New("second out of range"));
  if (nanos < 0 || nanos > 999'999'999) return Failure(New("fraction out of range"));
  const int64_t local = (DaysFromCivil(year, month, day) + kDaysToUnixEpoch) * kSecondsPerDay + hour * 3600 +
                        minute * 60 + second;
  Timestamp ts;
  ts.seconds_ = local - offset_seconds;
  ts.nanos_ = nanos;
  ts.offset_ = offset_seconds;
  return ts;
}

Result<Timestamp> Timestamp::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Failure(Errorf("cannot parse \"{}\" as an RFC 3339 time stamp: {}", text, why));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands before the first direct index, so the separators are read only from
  // text of at least 19 characters.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad("expected the form 2006-01-02T15:04:05Z07:00");
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped without rounding, which keeps nanos below 1e9
      // and within int32_t.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("empty fraction of the second");
    // Scales a short fraction up to nanoseconds: .5 becomes 500'000'000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != text.size()) return bad("extra text after the time stamp");
  auto ts = FromCivil(year, month, day, hour, minute, second, nanos, offset);
  if (!ts) return bad(ts.error().Text());
  return ts;
}

Result<std::string> Timestamp::Format() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days - kDaysToUnixEpoch);
  // The year is tested with the offset applied, so the same instant may be writable in one zone
  // and not in another.
  if (c.year < 0 || c.year > 9999) {
    return Failure(New("time stamp year outside of range [0,9999]"));
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nanos_ != 0) {
    // Padding to nine digits keeps the leading zeros that give each digit its place: 120 ns
    // becomes 000000120, then 00000012.
    std::string frac = fmt::format("{:09d}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return out;
}

Time Timestamp::ToTime() const {
  const int64_t unix_seconds = seconds_ - kUnixToInternal;
  // Stays one second short of the limit, so that adding nanos_ after the multiplication cannot
  // overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds > kMaxSeconds) return Time::max();
  if (unix_seconds < -kMaxSeconds) return Time::min();
  return Time(Duration(unix_seconds * 1'000'000'000 + nanos_));
}

Timestamp Timestamp::In(int32_t offset_seconds) const {
  Timestamp ts = *this;
  ts.offset_ = offset_seconds;
  return ts;
}

bool Timestamp::Before(const Timestamp& o) const {
  // Comparing seconds first is enough because nanos_ counts forward from the second, before the
  // epoch too.
  return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
}

}  // namespace vivodareze::record
