// Rendering of log records as console lines and JSON objects.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/log/field.h"
#include "platform/log/level.h"
#include "platform/runtime/clock.h"

namespace vivodareze::log {

struct Record {
  Level level = Level::kInfo;
  Time time;
  std::span<const Field> logger_fields;  // the logger's own fields ("component")
  std::span<const Field> fields;         // the record's fields
  std::string_view message;
};

// One JSON object and a newline: "level", the logger's fields, the record's
// fields, "time" (at the given offset from UTC in seconds), "message".
std::string FormatJSON(const Record& r, int offset_seconds);

// One human-readable line and a newline: time (at the given offset), level tag,
// message, then the fields as name=value, "error" first and the others sorted
// by name. With colour the parts carry terminal colour escapes.
std::string FormatConsole(const Record& r, int offset_seconds, bool color);

// RFC 3339 with seconds: "2024-03-01T12:00:05+01:00", "Z" for offset zero.
std::string FormatRFC3339(Time t, int offset_seconds);

// Appends s as a JSON string (quotes included). Control characters and
// invalid UTF-8 are escaped or replaced, so the result is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vivodareze::log
