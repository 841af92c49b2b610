// The one logging service of a process: it builds the root logger from the
// log options and hands out named component loggers with their own levels.
//
//   auto log = service->MustGetLogger("master.sync");
//   log.Info().Str("shard", s).Msg("Shard in sync");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::logging {

// The output settings, filled by the command line from the log flags.
struct LoggerOutputOptions {
  bool Color = false;   // log.color: colour escapes on console lines to standard error
  bool JSON = false;    // log.json: records as JSON objects
  bool Stderr = true;   // log.stderr: write records to standard error
  std::string LogFile;  // log.file: path of the log file, empty for none
  std::string TimeFormat = "local-datestring";  // log.time-format: "utc-datestring" for UTC
};

// The defaults of the flags: colour when standard output is a terminal.
LoggerOutputOptions DefaultLoggerOutputOptions();

// What the root logger uses of the process; tests replace parts of it.
struct Environment {
  std::shared_ptr<log::Writer> stderr_writer;  // descriptor 2 when null
  std::function<void(int)> exit;               // std::exit when empty
  std::function<Time()> now;                   // the real clock when empty
  std::function<int(Time)> local_offset;       // the system's time zone when empty
};

// Reopens the log file; absent when no file is used.
using RotateFunc = std::function<void()>;

struct RootLogger {
  log::Logger logger;
  RotateFunc rotate;
};

// A logger at the lowest level that writes every record to the log file and/or
// standard error as the options say. A log file that cannot be opened is
// written to standard error as an error record, then the fatal record
// "Failed to initialize logging" ends the process with status 1.
RootLogger NewRootLogger(const LoggerOutputOptions& options, const Environment& env = {});

class Service {
 public:
  virtual ~Service() = default;
  // The root logger (a copy).
  virtual log::Logger GetRootLogger() = 0;
  // A logger with the field "component" = name at the level set for name, else
  // the default level. Never fails.
  virtual log::Logger MustGetLogger(std::string_view name) = 0;
  // Sets the level of a component for loggers asked for later. A level word it
  // does not know ends the process with "Unknown log level '<word>'" and status 2.
  virtual void MustSetLevel(std::string_view name, std::string_view level) = 0;
  // Reopens the log file when there is one.
  virtual void RotateLogFiles() = 0;
};

// The service with its default level; the error "Unknown log level '<word>'"
// for a word that names no level. The components of DefaultLevels() start at
// their own level.
Result<std::shared_ptr<Service>> NewService(std::string_view defaultLevel, const LoggerOutputOptions& options,
                                            const Environment& env = {});

// The components that stay at their own level unless a level entry names them.
const std::vector<std::pair<std::string, std::string>>& DefaultLevels();

// The log.level entries split up: the last entry without "=" is the default
// level ("info" when there is none); every entry with "=" sets the level (the
// part after the first "=") of a component (the part before it). Entries may
// also hold several comma-separated entries ("master=warn,debug").
struct LevelEntries {
  std::string default_level = "info";
  std::vector<std::pair<std::string, std::string>> components;
};
LevelEntries ParseLevelEntries(const std::vector<std::string>& entries);

// The command line's step: the service for the entries' default level (a bad
// one ends the process with the fatal record "Invalid log level '<word>'"),
// then MustSetLevel for every component entry.
std::shared_ptr<Service> MustNewServiceFromLevelEntries(const std::vector<std::string>& entries,
                                                        const LoggerOutputOptions& options,
                                                        const Environment& env = {});

// Adds fields that a context carries (the REST server's request fields
// "auth.type", "auth.user", "remote.addr", ...) to a logger under construction.
using ContextProvider = std::function<void(const Context& ctx, log::LoggerContext& builder)>;

// Registers a provider; call only while the process starts, before any thread logs.
void RegisterContextProvider(ContextProvider p);

// A copy of `logger` under construction with every provider applied in
// registration order: logging::With(ctx, log).Logger().
log::LoggerContext With(const Context& ctx, const log::Logger& logger);

}  // namespace vivodareze::logging
