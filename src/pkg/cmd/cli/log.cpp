#include "pkg/cmd/cli/log.h"

#include <cstdio>
#include <cstdlib>

namespace vivodareze::cmd::cli {

void AddLoggingFlags(std::vector<std::string>* levels, logging::LoggerOutputOptions* options, FlagSet& flags) {
  flags.StringList("log.level", levels, {}, "Set minimal log level");
  flags.Bool("log.json", &options->JSON, options->JSON, "Set to log messages as JSON objects");
  // The default was fixed at start from whether standard output is a
  // terminal; help shows the rule rather than this run's outcome.
  flags.Bool("log.color", &options->Color, options->Color, "Set to false to avoid colorized logs")
      .SetDefaultText("true when standard output is a terminal, else false");
  flags.Bool("log.stderr", &options->Stderr, options->Stderr, "Set to write logs to stderr");
  flags.String("log.file", &options->LogFile, options->LogFile, "Log to a file with given path");
  flags.String("log.time-format", &options->TimeFormat, options->TimeFormat,
               "Time format to use in logs. Possible values: 'local-datestring', 'utc-datestring'");
}

const char* const kLogLevelHelp =
    "Log levels (--log.level, repeated or separated by commas):\n"
    "  debug, info, warn (or warning), error, fatal, panic, in any letter case.\n"
    "  A bare level sets the default level (info when none is given; the last one wins);\n"
    "  component=level sets one component, e.g. --log.level=warn,server.requests=debug.\n";

std::shared_ptr<logging::Service> ConfigureLogging(const std::vector<std::string>& levels,
                                                   const logging::LoggerOutputOptions& options) {
  // A fatal line may come while service threads run (a run command ends on
  // one after its cluster client exists): running the static destructors
  // under them crashes the process, so the exit skips them. Log lines are
  // written unbuffered; standard output is flushed first.
  logging::Environment env;
  env.exit = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  return logging::MustNewServiceFromLevelEntries(levels, options, env);
}

}  // namespace vivodareze::cmd::cli
