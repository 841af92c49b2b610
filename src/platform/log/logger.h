// The structured, levelled logger.
//
// A Logger is a cheap value: components keep their own copy and log from any
// thread. A record is built with an Event and written when Msg is called:
//
//   log.Info().Str("shard", name).Int("count", n).Msg("Shard synchronized");
//   log.Error().Err(err).Msgf("Failed to reach {}", endpoint);
//
// Secrets go through Secret(), which writes "<masked>" (or "" when empty).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/log/field.h"
#include "platform/log/level.h"
#include "platform/log/writer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::log {

enum class Format { kConsole, kJSON };

// One destination of every record.
struct Output {
  Format format = Format::kConsole;
  bool color = false;  // console lines only
  std::shared_ptr<Writer> writer;
};

struct LoggerOptions {
  // Every record goes to each output in this order; none: records are discarded.
  std::vector<Output> outputs;
  // JSON records take their time in UTC; otherwise, and always on console
  // lines, in local time.
  bool utc = false;
  // The time of a record; the real clock when empty.
  std::function<Time()> now;
  // Seconds east of UTC of the local time zone at a time; the system's time
  // zone when empty.
  std::function<int(Time)> local_offset;
  // Ends the process after a fatal record; std::exit when empty.
  std::function<void(int)> exit;
};

class Event;
class LoggerContext;

class Logger {
 public:
  // A logger that discards every record (a fatal record still ends the process).
  Logger();
  explicit Logger(LoggerOptions options);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return level >= level_; }
  // A copy at another level.
  Logger WithLevel(Level level) const;
  // A builder of a copy with more fields: log.With().Str("component", "x").Logger().
  LoggerContext With() const;
  const std::vector<Field>& fields() const;

  Event Debug() const;
  Event Info() const;
  Event Warn() const;
  Event Error() const;
  // Writes the record when enabled, then ends the process with status 1.
  Event Fatal() const;
  // Writes the record when enabled, then aborts the process.
  Event Panic() const;
  Event At(Level level) const;

  struct Core;

 private:
  friend class Event;
  friend class LoggerContext;

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
  Level level_ = Level::kDebug;
};

// A record under construction. Field calls on a disabled record do nothing.
class Event {
 public:
  Event(Event&&) = default;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& Str(std::string name, std::string_view v);
  Event& Int(std::string name, int64_t v);
  Event& Uint(std::string name, uint64_t v);
  Event& Float(std::string name, double v);
  Event& Bool(std::string name, bool v);
  Event& Strs(std::string name, std::vector<std::string> v);
  Event& Secret(std::string name, std::string_view v);
  Event& Dur(std::string name, Duration d);
  // The field "error" with the error's text; nothing for no error.
  Event& Err(const vivodareze::Error& err);
  Event& Add(Field f);
  Event& Fields(const std::vector<Field>& fs);
  bool Enabled() const { return enabled_; }

  // Writes the record (and ends the process for fatal and panic records).
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_ && level_ < Level::kFatal) return;
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  Event(const Logger& logger, Level level);

  // Copies of the logger's parts, so a record outlives a temporary logger.
  std::shared_ptr<const Logger::Core> core_;
  std::shared_ptr<const std::vector<Field>> logger_fields_;
  Level level_;
  bool enabled_;
  std::vector<Field> fields_;
};

// Builds a logger with more fields.
class LoggerContext {
 public:
  explicit LoggerContext(const Logger& base);

  LoggerContext& Str(std::string name, std::string_view v);
  LoggerContext& Int(std::string name, int64_t v);
  LoggerContext& Uint(std::string name, uint64_t v);
  LoggerContext& Float(std::string name, double v);
  LoggerContext& Bool(std::string name, bool v);
  LoggerContext& Strs(std::string name, std::vector<std::string> v);
  LoggerContext& Secret(std::string name, std::string_view v);
  LoggerContext& Add(Field f);
  LoggerContext& Level(log::Level level);
  log::Logger Logger() const;

 private:
  log::Logger logger_;
  std::vector<Field> fields_;
};

}  // namespace vivodareze::log
