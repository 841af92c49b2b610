#include "quorvex/v2/sorveldb/shared/version.h"

#include <charconv>
#include <string_view>

namespace vivodareze::quorvex::v2::sorveldb::shared {

namespace {

// An optional sign followed by digits; anything else is no number.
std::optional<int64_t> Decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int64_t Version::Major() const {
  std::string_view v(value);
  return Decimal(v.substr(0, v.find('.'))).value_or(0);
}

int64_t Version::Minor() const {
  std::string_view v(value);
  size_t first = v.find('.');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = v.substr(first + 1);
  return Decimal(rest.substr(0, rest.find('.'))).value_or(0);
}

std::string Version::Sub() const {
  size_t first = value.find('.');
  if (first == std::string::npos) return "";
  size_t second = value.find('.', first + 1);
  if (second == std::string::npos) return "";
  return value.substr(second + 1);
}

std::optional<int64_t> Version::SubInt() const { return Decimal(Sub()); }

int Version::CompareTo(const Version& other) const {
  if (int c = Sign(Major(), other.Major())) return c;
  if (int c = Sign(Minor(), other.Minor())) return c;
  auto a = SubInt();
  auto b = other.SubInt();
  if (a && b) return Sign(*a, *b);
  int c = Sub().compare(other.Sub());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
