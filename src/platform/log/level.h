// Log levels and their words.
#pragma once

#include <optional>
#include <string_view>

namespace vivodareze::log {

// Levels in increasing severity. A logger at level L writes records of level
// L or higher.
enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5 };

// Reads a level word without regard to case ("warning" is warn too); nothing
// for a word that names no level.
std::optional<Level> ParseLevel(std::string_view word);
// The lower-case word of a level ("info"), as JSON records write it.
std::string_view LevelName(Level level);
// The three-letter tag of a console line ("INF").
std::string_view LevelTag(Level level);

}  // namespace vivodareze::log
