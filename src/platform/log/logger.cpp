/*
 * Turns chained field calls into log records and hands each formatted record to the configured
 * outputs. A logger is two shared pointers, to its core and to its field list, plus a level of its
 * own, so copies are cheap, and changing the level or adding fields yields another logger. An
 * event takes those pointers, fixes at construction whether it is enabled, and gathers its own
 * fields until Msg stamps the time and writes. Msg has to be called, directly or through Msgf or
 * Send: destroying an event writes nothing.
 */
#include "platform/log/logger.h"

#include <time.h>

#include <cstdlib>

#include "platform/log/format.h"

namespace vivodareze::log {

std::string Masked(std::string_view secret) { return secret.empty() ? std::string() : std::string("<masked>"); }

// Shared by a logger, its copies and their events. Once MakeCore returns, it is reached through
// pointers to const, so threads read it without a lock.
struct Logger::Core {
  std::vector<Output> outputs;
  bool utc = false;
  std::function<Time()> now;
  std::function<int(Time)> local_offset;
  std::function<void(int)> exit;
};

namespace {

// Gives the offset in force at t, so summer and winter times can differ: one hour east of UTC is
// 3600. If the conversion fails, 0 makes the time read as UTC.
int SystemLocalOffset(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm_local {};
  if (localtime_r(&secs, &tm_local) == nullptr) return 0;
  return static_cast<int>(tm_local.tm_gmtoff);
}

// Replaces each empty hook with its default, so the logging path can call the hooks unchecked;
// calling an empty std::function would throw.
std::shared_ptr<const Logger::Core> MakeCore(LoggerOptions options) {
  auto core = std::make_shared<Logger::Core>();
  core->outputs = std::move(options.outputs);
  core->utc = options.utc;
  core->now = options.now ? std::move(options.now) : [] { return RealClock().Now(); };
  core->local_offset = options.local_offset ? std::move(options.local_offset) : SystemLocalOffset;
  core->exit = options.exit ? std::move(options.exit) : [](int code) { std::exit(code); };
  return core;
}

// One empty list serves every logger built without fields, so fields_ starts non-null and fields()
// can dereference it.
const std::shared_ptr<const std::vector<Field>>& NoFields() {
  static const auto empty = std::make_shared<const std::vector<Field>>();
  return empty;
}

}  // namespace

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options) : core_(MakeCore(std::move(options))), fields_(NoFields()) {}

Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

LoggerContext Logger::With() const { return LoggerContext(*this); }

const std::vector<Field>& Logger::fields() const { return *fields_; }

Event Logger::Debug() const { return Event(*this, Level::kDebug); }
Event Logger::Info() const { return Event(*this, Level::kInfo); }
Event Logger::Warn() const { return Event(*this, Level::kWarn); }
Event Logger::Error() const { return Event(*this, Level::kError); }
Event Logger::Fatal() const { return Event(*this, Level::kFatal); }
Event Logger::Panic() const { return Event(*this, Level::kPanic); }
Event Logger::At(Level level) const { return Event(*this, level); }

namespace {

void WriteRecord(const Logger::Core& core, const Record& r) {
  // Asked once per record, for the record's own time, so that all console lines of one record show
  // the same local time.
  int local = core.local_offset(r.time);
  for (const Output& out : core.outputs) {
    if (!out.writer) continue;
    if (out.format == Format::kJSON) {
      out.writer->Write(FormatJSON(r, core.utc ? 0 : local));
    } else {
      out.writer->Write(FormatConsole(r, local, out.color));
    }
  }
}

}  // namespace

Event::Event(const Logger& logger, Level level)
    : core_(logger.core_), logger_fields_(logger.fields_), level_(level), enabled_(logger.Enabled(level)) {}

// The level checks at the end stand outside the enabled check: a fatal or panic event still ends
// the process when it is disabled or there are no outputs.
void Event::Msg(std::string_view message) {
  if (enabled_ && !core_->outputs.empty()) {
    Record r;
    r.level = level_;
    r.time = core_->now();
    r.logger_fields = *logger_fields_;
    r.fields = fields_;
    r.message = message;
    WriteRecord(*core_, r);
  }
  if (level_ == Level::kFatal) {
    // A hook given in the options may return, and then Msg returns too; abort below does not.
    core_->exit(1);
  } else if (level_ == Level::kPanic) {
    std::abort();
  }
}

// The field builders are defined here rather than in the header: each one
// constructs a Field (a variant) and appends it to a vector, templates that
// every file including this header would otherwise instantiate again.
Event::~Event() = default;

Event& Event::Str(std::string name, std::string_view v) { return Add(log::Str(std::move(name), v)); }
Event& Event::Int(std::string name, int64_t v) { return Add(log::Int(std::move(name), v)); }
Event& Event::Uint(std::string name, uint64_t v) { return Add(log::Uint(std::move(name), v)); }
Event& Event::Float(std::string name, double v) { return Add(log::Float(std::move(name), v)); }
Event& Event::Bool(std::string name, bool v) { return Add(log::Bool(std::move(name), v)); }
Event& Event::Strs(std::string name, std::vector<std::string> v) {
  return Add(log::Strs(std::move(name), std::move(v)));
}
Event& Event::Secret(std::string name, std::string_view v) { return Add(log::Secret(std::move(name), v)); }
Event& Event::Dur(std::string name, Duration d) { return Add(log::Dur(std::move(name), d)); }
Event& Event::Err(const vivodareze::Error& err) {
  if (err) Add(log::Err(err));
  return *this;
}
// A disabled event drops the field only here, after the caller has built it, so costly arguments
// are still evaluated.
Event& Event::Add(Field f) {
  if (enabled_) fields_.push_back(std::move(f));
  return *this;
}
Event& Event::Fields(const std::vector<Field>& fs) {
  if (enabled_) fields_.insert(fields_.end(), fs.begin(), fs.end());
  return *this;
}

LoggerContext::LoggerContext(const log::Logger& base) : logger_(base), fields_(base.fields()) {}

LoggerContext& LoggerContext::Str(std::string name, std::string_view v) { return Add(log::Str(std::move(name), v)); }
LoggerContext& LoggerContext::Int(std::string name, int64_t v) { return Add(log::Int(std::move(name), v)); }
LoggerContext& LoggerContext::Uint(std::string name, uint64_t v) { return Add(log::Uint(std::move(name), v)); }
LoggerContext& LoggerContext::Float(std::string name, double v) { return Add(log::Float(std::move(name), v)); }
LoggerContext& LoggerContext::Bool(std::string name, bool v) { return Add(log::Bool(std::move(name), v)); }
LoggerContext& LoggerContext::Strs(std::string name, std::vector<std::string> v) {
  return Add(log::Strs(std::move(name), std::move(v)));
}
LoggerContext& LoggerContext::Secret(std::string name, std::string_view v) {
  return Add(log::Secret(std::move(name), v));
}
// Appends after the inherited fields without comparing names, so a repeated name stays in the list
// twice.
LoggerContext& LoggerContext::Add(Field f) {
  fields_.push_back(std::move(f));
  return *this;
}
LoggerContext& LoggerContext::Level(log::Level level) {
  logger_ = logger_.WithLevel(level);
  return *this;
}

// Copies the list into a new vector, so the builder can go on adding fields without changing
// loggers it has already returned.
Logger LoggerContext::Logger() const {
  log::Logger result = logger_;
  result.fields_ = std::make_shared<const std::vector<Field>>(fields_);
  return result;
}

}  // namespace vivodareze::log
