/*
 * Implements flags as a name plus a setter that converts text and stores it in a variable of the
 * caller. The typed methods of FlagSet write the default to that variable and register such a
 * setter. The command line and the environment then both go through Flag::Set, which records that
 * the flag was set. The environment pass relies on that record, so it has to run after the command
 * line is parsed. The variables are held by raw pointer and have to outlive the flag set.
 */
#include "pkg/cmd/cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vivodareze::cmd::cli {

const std::string Flag::kEmpty;

// The default text is for display only; the value itself lives in the caller's variable.
// FlagSet::Bool is the one method here that passes true for is_bool.
Flag::Flag(std::string name, std::string type_name, std::string usage, std::string default_text, bool is_bool,
           Setter setter)
    : name_(std::move(name)),
      type_name_(std::move(type_name)),
      usage_(std::move(usage)),
      default_text_(std::move(default_text)),
      is_bool_(is_bool),
      setter_(std::move(setter)) {}

Flag& Flag::SetShorthand(std::string letter) {
  shorthand_ = std::move(letter);
  return *this;
}

Flag& Flag::MarkDeprecated(std::string notice) {
  // An empty notice leaves the flag as it was, because Set takes a non-empty notice as the sign of
  // deprecation.
  deprecated_ = std::move(notice);
  return *this;
}

Flag& Flag::MarkHidden() {
  hidden_ = true;
  return *this;
}

Flag& Flag::SetDefaultText(std::string text) {
  // Affects what help shows, not the stored default; useful when the real default is decided at
  // run time.
  default_text_ = std::move(text);
  return *this;
}

Flag& Flag::HideDefault() {
  hide_default_ = true;
  return *this;
}

// Runs the setter first, so a refused text neither marks the flag as changed nor prints a notice.
// The cause is kept behind the added text, as in: invalid argument "abc" for "--server.port" flag:
// "abc" is not an integer.
Result<void> Flag::Set(std::string_view text) {
  if (auto r = setter_(text); !r) {
    return Failure(WithMessagef(r.error(), "invalid argument \"{}\" for \"--{}\" flag", text, name_));
  }
  changed_ = true;
  // This applies to values from the environment too, since they are set through the same method.
  if (!deprecated_.empty()) {
    std::fprintf(stderr, "Flag --%s has been deprecated, %s\n", name_.c_str(), deprecated_.c_str());
  }
  return Ok();
}

namespace {

// Returns at least one part and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. The parts are views into the text and are valid only as long as it is.
std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

template <class T>
Result<T> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a plus sign, so it is removed here; a minus sign is left for
  // from_chars, which takes it for signed types only.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Failure(New("empty value, an integer is required"));
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checking the end pointer refuses trailing characters such as "12x". The check comes before the
  // range check, so a long number followed by a letter is reported as not an integer. A lone "+"
  // leaves no digits and ends here as well.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Failure(Errorf("\"{}\" is not an integer", text));
  }
  if (ec == std::errc::result_out_of_range) return Failure(Errorf("\"{}\" is out of range", text));
  return value;
}

}  // namespace

// Only these exact spellings count, so "yes" or "tRUE" is refused instead of being read as false.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  if (text.empty()) return Failure(New("empty value, true or false is required"));
  return Failure(Errorf("\"{}\" is not true or false", text));
}

// Adds up pairs of number and unit in nanoseconds after an optional sign: "1h30m" is 1 * 3600e9 +
// 30 * 60e9 = 5400e9. The sign applies to the whole sum, so "-1h30m" is minus 90 minutes.
Result<vivodareze::Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Failure(Errorf("time: invalid duration \"{}\"", text)); };
  if (text.empty()) return Failure(New("empty value, a duration such as 30s or 1h30m is required"));
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit. The sign is already gone, so "-0" and "+0" pass too, while a sign alone is
  // refused on the next line.
  if (s == "0") return vivodareze::Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool any_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      any_digit = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Each digit after the point weighs a tenth of the one before: "1.25" is 1 + 2 * 0.1 + 5 *
      // 0.01.
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any_digit = true;
      }
    }
    // Digits may be missing before or after the point but not on both sides, so ".5s" and "1.s"
    // pass while ".s" and "h" do not.
    if (!any_digit) return invalid();
    // The unit runs up to the next digit or point, which is where the following pair starts: in
    // "1h30m" it is "h", then "m".
    size_t unit_start = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    long double ns_per_unit;
    if (unit == "ns") {
      ns_per_unit = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      // Two of the accepted spellings look alike: one has the micro sign, the other the Greek
      // letter mu.
      ns_per_unit = 1e3L;
    } else if (unit == "ms") {
      ns_per_unit = 1e6L;
    } else if (unit == "s") {
      ns_per_unit = 1e9L;
    } else if (unit == "m") {
      ns_per_unit = 60e9L;
    } else if (unit == "h") {
      ns_per_unit = 3600e9L;
    } else if (unit.empty()) {
      return Failure(Errorf("time: missing unit in duration \"{}\"", text));
    } else {
      return Failure(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
    total += value * ns_per_unit;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(i);
  }
  // Adding a half before the cast rounds to the nearest nanosecond, which works because the total
  // is not negative yet: "1.5ns" gives 2, and "-1.5ns" gives -2 once the sign is applied.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return vivodareze::Duration(negative ? -ns : ns);
}

// Flags are allocated one by one, so the returned reference stays valid when the vector grows.
// Callers depend on this when they chain calls or keep the reference.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // Quoted for help, so that the default reads as "default.log" with its quotes; an empty default
  // leaves the text empty.
  std::string shown = def.empty() ? "" : "\"" + def + "\"";
  return Add(std::make_unique<Flag>(std::move(name), "string", std::move(usage), std::move(shown), false,
                                    [target](std::string_view text) -> Result<void> {
                                      *target = std::string(text);
                                      return Ok();
                                    }));
}

Flag& FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  // Only a default of true gets a text. The last argument marks the flag as boolean, which lets it
  // stand on the command line without a value.
  return Add(std::make_unique<Flag>(std::move(name), "bool", std::move(usage), def ? "true" : "", true,
                                    [target](std::string_view text) -> Result<void> {
                                      auto v = ParseBool(text);
                                      // Returning before the assignment leaves the variable as it
                                      // was when the text is refused.
                                      if (!v) return Failure(v.error());
                                      *target = *v;
                                      return Ok();
                                    }));
}

namespace {

// The type of the target decides the range: 4294967296 fits an int64_t flag and is out of range
// for a 32-bit int.
template <class T>
Flag::Setter IntegerSetter(T* target) {
  return [target](std::string_view text) -> Result<void> {
    auto v = ParseInteger<T>(text);
    if (!v) return Failure(v.error());
    *target = *v;
    return Ok();
  };
}

}  // namespace

Flag& FlagSet::Int(std::string name, int* target, int def, std::string usage) {
  *target = def;
  // A default of zero gives an empty text, as it does for the other integer flags.
  return Add(std::make_unique<Flag>(std::move(name), "int", std::move(usage), def ? std::to_string(def) : "", false,
                                    IntegerSetter(target)));
}

Flag& FlagSet::Int64(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  return Add(std::make_unique<Flag>(std::move(name), "int", std::move(usage), def ? std::to_string(def) : "", false,
                                    IntegerSetter(target)));
}

Flag& FlagSet::Uint64(std::string name, uint64_t* target, uint64_t def, std::string usage) {
  *target = def;
  return Add(std::make_unique<Flag>(std::move(name), "uint", std::move(usage), def ? std::to_string(def) : "", false,
                                    IntegerSetter(target)));
}

Flag& FlagSet::Duration(std::string name, vivodareze::Duration* target, vivodareze::Duration def,
                        std::string usage) {
  *target = def;
  // Unlike the integers, zero has no special case here: the text comes straight from
  // FormatDuration, which gives "6h0m0s" for six hours.
  return Add(std::make_unique<Flag>(std::move(name), "duration", std::move(usage), FormatDuration(def), false,
                                    [target](std::string_view text) -> Result<void> {
                                      auto v = ParseDuration(text);
                                      if (!v) return Failure(v.error());
                                      *target = *v;
                                      return Ok();
                                    }));
}

Flag& FlagSet::StringList(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                          std::string usage) {
  *target = def;
  std::string shown = def.empty() ? "" : fmt::format("[{}]", fmt::join(def, ","));
  // The first value replaces the default; later ones append.
  auto replaced = std::make_shared<bool>(false);
  // The marker is held by shared_ptr so that copies of the setter share it; otherwise a copy could
  // forget that the default was already replaced.
  return Add(std::make_unique<Flag>(std::move(name), "strings", std::move(usage), std::move(shown), false,
                                    [target, replaced](std::string_view text) -> Result<void> {
                                      if (!*replaced) target->clear();
                                      *replaced = true;
                                      // Comes after the clearing, so an empty value drops the
                                      // default and leaves the list empty instead of adding one
                                      // empty string.
                                      if (text.empty()) return Ok();
                                      for (std::string_view part : SplitComma(text)) target->emplace_back(part);
                                      return Ok();
                                    }));
}

Flag& FlagSet::Int64List(std::string name, std::vector<int64_t>* target, std::vector<int64_t> def,
                         std::string usage) {
  *target = def;
  std::string shown = def.empty() ? "" : fmt::format("[{}]", fmt::join(def, ","));
  auto replaced = std::make_shared<bool>(false);
  return Add(std::make_unique<Flag>(std::move(name), "ints", std::move(usage), std::move(shown), false,
                                    [target, replaced](std::string_view text) -> Result<void> {
                                      // Numbers are gathered here first and reach the target only
                                      // when the whole text has parsed. With "3,x" the 3 is
                                      // dropped along with the bad part, and the marker stays
                                      // untouched.
                                      std::vector<int64_t> values;
                                      if (!text.empty()) {
                                        for (std::string_view part : SplitComma(text)) {
                                          auto v = ParseInteger<int64_t>(part);
                                          if (!v) return Failure(v.error());
                                          values.push_back(*v);
                                        }
                                      }
                                      // Only an accepted text gets this far, so a refused first
                                      // value leaves the default list in place.
                                      if (!*replaced) target->clear();
                                      *replaced = true;
                                      target->insert(target->end(), values.begin(), values.end());
                                      return Ok();
                                    }));
}

// Compares the full name, including case, and returns the first match in order of registration, or
// null. The set keeps ownership of the flag.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

// Lists the flags in order of registration; the pointers stay valid while the set exists.
std::vector<Flag*> FlagSet::Flags() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::string EnvVarName(std::string_view flag_name) {
  std::string name = "VIVODAREZE_";
  for (char c : flag_name) {
    // Points and dashes both become underscores, so names that differ only in those share one
    // variable: "log.level" and "log-level" both give VIVODAREZE_LOG_LEVEL.
    if (c == '.' || c == '-') {
      name.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      name.push_back(c);
    }
  }
  return name;
}

const char* const kEnvironmentHelp =
    "Environment:\n"
    "  Every flag can also be set by the variable VIVODAREZE_ followed by the flag's name\n"
    "  in capitals with \".\" and \"-\" as \"_\" (--log.level: VIVODAREZE_LOG_LEVEL,\n"
    "  --server.port: VIVODAREZE_SERVER_PORT). A flag on the command line wins; an empty\n"
    "  variable, or a value the flag refuses, is ignored without a message.\n";

void SetFlagValuesFromEnv(const std::vector<Flag*>& flags) {
  // Compares addresses, not names, so a flag that is listed twice is tried once, even when its
  // value was refused the first time.
  std::vector<const Flag*> visited;
  for (Flag* flag : flags) {
    if (std::find(visited.begin(), visited.end(), flag) != visited.end()) continue;
    visited.push_back(flag);
    // Keeps a value given on the command line. For a list flag this also prevents the variable's
    // elements from being appended to those already given.
    if (flag->Changed()) continue;
    const char* value = std::getenv(EnvVarName(flag->Name()).c_str());
    // An empty variable counts as unset, unlike "--name=" on the command line, which does set an
    // empty value.
    if (value == nullptr || *value == '\0') continue;
    // A refused value is deliberately ignored: start-up goes on with the
    // flag as it was.
    (void)flag->Set(value);
  }
}

}  // namespace vivodareze::cmd::cli
