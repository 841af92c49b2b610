/*
 * Turns output options into a root logger and serves component loggers derived from it, with a
 * level per component name. NewRootLogger picks the outputs and hands back a function that reopens
 * the file; NewService adds the default level and the built-in component levels, and the command
 * line's entries are applied last so that they win. LoggingService guards its level table with a
 * mutex. Context providers live in a separate process-wide list without a lock, so registration
 * must be finished before With is used from several threads.
 */
#include "pkg/logging/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "pkg/logging/rotating_writer.h"

namespace vivodareze::logging {

LoggerOutputOptions DefaultLoggerOutputOptions() {
  LoggerOutputOptions o;
  o.Color = ::isatty(STDOUT_FILENO) != 0;
  return o;
}

const std::vector<std::pair<std::string, std::string>>& DefaultLevels() {
  static const std::vector<std::pair<std::string, std::string>> levels{
      {"cluster.update", "info"},   {"master.workers", "info"},  {"mq.direct.remote", "info"},
      {"server.requests", "info"},  {"worker.directMQ", "info"}, {"worker.registration", "info"},
  };
  return levels;
}

namespace {

log::LoggerOptions BaseOptions(const Environment& env) {
  log::LoggerOptions o;
  o.now = env.now;
  o.local_offset = env.local_offset;
  o.exit = env.exit;
  return o;
}

std::shared_ptr<log::Writer> StderrOf(const Environment& env) {
  return env.stderr_writer ? env.stderr_writer : log::StderrWriter();
}

Error UnknownLevel(std::string_view word) { return Errorf("Unknown log level '{}'", word); }

class LoggingService : public Service {
 public:
  LoggingService(log::Logger root, log::Level defaultLevel, RotateFunc rotate)
      : rootLog_(std::move(root)), defaultLevel_(defaultLevel), rotate_(std::move(rotate)) {}

  log::Logger GetRootLogger() override { return rootLog_; }

  log::Logger MustGetLogger(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = levels_.find(std::string(name));
    log::Level level = it != levels_.end() ? it->second : defaultLevel_;
    // The level is fixed when the logger is built, so a logger already handed out does not follow
    // a later MustSetLevel.
    return rootLog_.With().Str("component", name).Level(level).Logger();
  }

  void MustSetLevel(std::string_view name, std::string_view level) override {
    auto parsed = log::ParseLevel(level);
    if (!parsed) {
      std::string text = UnknownLevel(level).Text() + "\n";
      // Written directly to standard error and ended with std::exit, so the writer and exit
      // function of Environment play no part here.
      log::StderrWriter()->Write(text);
      std::exit(2);
    }
    std::lock_guard lock(mutex_);
    levels_[std::string(name)] = *parsed;
  }

  void RotateLogFiles() override {
    if (rotate_) rotate_();
  }

 private:
  // Guards levels_; the other members are not changed after construction.
  std::mutex mutex_;
  log::Logger rootLog_;
  log::Level defaultLevel_;
  std::unordered_map<std::string, log::Level> levels_;
  RotateFunc rotate_;
};

std::vector<ContextProvider>& Providers() {
  // Built on first use, so a provider can be registered even while other static objects are being
  // initialized.
  static std::vector<ContextProvider> providers;
  return providers;
}

}  // namespace

RootLogger NewRootLogger(const LoggerOutputOptions& options, const Environment& env) {
  log::LoggerOptions lo = BaseOptions(env);
  lo.utc = options.TimeFormat == "utc-datestring";
  bool use_stderr = options.Stderr;
  std::vector<Error> errors;
  std::shared_ptr<RotatingWriter> file;
  if (!options.LogFile.empty()) {
    file = std::make_shared<RotatingWriter>(options.LogFile, options.Stderr);
    if (auto r = file->Reopen(); !r) {
      errors.push_back(r.error());
      // Standard error is switched on even if the options turned it off, so that the open error
      // has somewhere to go.
      use_stderr = true;
      file.reset();
    } else {
      // Colour is off for the file whatever the options say.
      lo.outputs.push_back({options.JSON ? log::Format::kJSON : log::Format::kConsole, false, file});
    }
  }
  if (use_stderr) {
    lo.outputs.push_back({options.JSON ? log::Format::kJSON : log::Format::kConsole, options.Color, StderrOf(env)});
  }
  RootLogger root{log::Logger(std::move(lo)), nullptr};
  if (!errors.empty()) {
    for (const Error& err : errors) root.logger.Error().Err(err).Send();
    root.logger.Fatal().Msg("Failed to initialize logging");
    return root;  // only reached when a test replaced exit
  }
  if (file) {
    // The captured pointer shares ownership of the writer with the logger's output, so both act on
    // the same file object. A failed reopen is not reported to the caller.
    root.rotate = [file] { (void)file->Reopen(); };
  }
  return root;
}

Result<std::shared_ptr<Service>> NewService(std::string_view defaultLevel, const LoggerOutputOptions& options,
                                            const Environment& env) {
  // Checked before the root logger is built, so a bad level word returns without opening the log
  // file.
  auto level = log::ParseLevel(defaultLevel);
  if (!level) return Failure(UnknownLevel(defaultLevel));
  RootLogger root = NewRootLogger(options, env);
  auto service =
      std::make_shared<LoggingService>(root.logger.WithLevel(*level), *level, std::move(root.rotate));
  // Goes through the same table as later calls, so a level entry for one of these names simply
  // overwrites it.
  for (const auto& [name, lvl] : DefaultLevels()) service->MustSetLevel(name, lvl);
  return std::shared_ptr<Service>(std::move(service));
}

LevelEntries ParseLevelEntries(const std::vector<std::string>& entries) {
  LevelEntries out;
  for (const std::string& joined : entries) {
    size_t start = 0;
    // For "master=warn,debug" the first pass cuts at 11 and sets start to 12; the second finds no
    // comma, takes 17, the length, and sets start to 18, which ends the loop. Empty pieces, as
    // from a trailing comma, are skipped.
    while (start <= joined.size()) {
      size_t comma = joined.find(',', start);
      if (comma == std::string::npos) comma = joined.size();
      std::string entry = joined.substr(start, comma - start);
      start = comma + 1;
      if (entry.empty()) continue;
      size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        out.default_level = entry;
      } else {
        out.components.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
  }
  return out;
}

std::shared_ptr<Service> MustNewServiceFromLevelEntries(const std::vector<std::string>& entries,
                                                        const LoggerOutputOptions& options, const Environment& env) {
  LevelEntries parsed = ParseLevelEntries(entries);
  auto service = NewService(parsed.default_level, options, env);
  if (!service) {
    // NewService failed before making a logger, so one is built here to carry the fatal record.
    RootLogger root = NewRootLogger(options, env);
    root.logger.Fatal().Msgf("Invalid log level '{}'", parsed.default_level);
    return nullptr;  // only reached when a test replaced exit
  }
  for (const auto& [name, level] : parsed.components) (*service)->MustSetLevel(name, level);
  return *service;
}

void RegisterContextProvider(ContextProvider p) { Providers().push_back(std::move(p)); }

log::LoggerContext With(const Context& ctx, const log::Logger& logger) {
  log::LoggerContext builder = logger.With();
  // Providers share one builder by reference, so a later one adds to what earlier ones left.
  for (const auto& p : Providers()) p(ctx, builder);
  return builder;
}

}  // namespace vivodareze::logging
