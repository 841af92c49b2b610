// The log flags and the building of the process's logging service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/cmd/cli/flags.h"
#include "pkg/logging/logging.h"

namespace vivodareze::cmd::cli {

// Registers log.level, log.json, log.color, log.stderr, log.file and
// log.time-format on the flag set, bound to the level list and the output
// options (whose current values are the defaults).
void AddLoggingFlags(std::vector<std::string>* levels, logging::LoggerOutputOptions* options, FlagSet& flags);

// What help texts say about the values of --log.level.
extern const char* const kLogLevelHelp;

// The logging service from the level entries: the last bare level is the
// default ("info" when none); a bad one is the fatal line "Invalid log level
// '<level>'" (status 1). Every "component=level" entry then sets that
// component; a bad level there ends the process with "Unknown log level
// '<level>'" and status 2.
std::shared_ptr<logging::Service> ConfigureLogging(const std::vector<std::string>& levels,
                                                   const logging::LoggerOutputOptions& options);

}  // namespace vivodareze::cmd::cli
