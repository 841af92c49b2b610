/*
 * Translates between log levels and their words and tags through one table, indexed by level for
 * output and searched by word for parsing.
 */
#include "platform/log/level.h"

#include <array>
#include <string>

#include "platform/strings/fold.h"

namespace vivodareze::log {
namespace {

struct LevelRow {
  Level level;
  std::string_view name;
  std::string_view tag;
};

// Rows stand in the order of the enum's values, because Row uses the value as the index.
constexpr std::array<LevelRow, 6> kLevels{{
    {Level::kDebug, "debug", "DBG"},
    {Level::kInfo, "info", "INF"},
    {Level::kWarn, "warn", "WRN"},
    {Level::kError, "error", "ERR"},
    {Level::kFatal, "fatal", "FTL"},
    {Level::kPanic, "panic", "PNC"},
}};

const LevelRow& Row(Level level) {
  auto i = static_cast<size_t>(level);
  // A value outside the table, negative ones included once cast to size_t, is shown as info.
  return kLevels[i < kLevels.size() ? i : 1];
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view word) {
  const std::string lower = strings::ToLower(word);
  // An alias without a row: it parses, but LevelName writes "warn".
  if (lower == "warning") return Level::kWarn;
  for (const auto& row : kLevels) {
    if (row.name == lower) return row.level;
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) { return Row(level).name; }
std::string_view LevelTag(Level level) { return Row(level).tag; }

}  // namespace vivodareze::log
