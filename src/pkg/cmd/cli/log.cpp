#include "pkg/cmd/cli/log.h"

namespace vivodareze::cli {

void AddLoggingFlags(std::vector<std::string>* levels, logging::LoggerOutputOptions* options, FlagSet& flags) {
  flags.StringList("log.level", levels, {}, "Set minimal log level");
  flags.Bool("log.json", &options->JSON, options->JSON, "Set to log messages as JSON objects");
  flags.Bool("log.color", &options->Color, options->Color, "Set to false to avoid colorized logs");
  flags.Bool("log.stderr", &options->Stderr, options->Stderr, "Set to write logs to stderr");
  flags.String("log.file", &options->LogFile, options->LogFile, "Log to a file with given path");
  flags.String("log.time-format", &options->TimeFormat, options->TimeFormat,
               "Time format to use in logs. Possible values: 'local-datestring', 'utc-datestring'");
}

std::shared_ptr<logging::Service> ConfigureLogging(const std::vector<std::string>& levels,
                                                   const logging::LoggerOutputOptions& options) {
  return logging::MustNewServiceFromLevelEntries(levels, options);
}

}  // namespace vivodareze::cli
