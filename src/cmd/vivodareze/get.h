// The `get` commands: read-only views of the local masters' state (status,
// version, masters, workers, tasks) printed as tables on the console.
//
// Each command makes its master client, fetches everything in one operation
// retried for 30 s under the progress display, and only then prints; a fetch
// that keeps failing is one fatal line on the command line's logger.
#pragma once

#include <memory>

#include "pkg/cmd/cli/command.h"
#include "pkg/cmd/cli/process_logging.h"
#include "pkg/spinner/display.h"

namespace vivodareze::program {

// `get` with `status`, `version`, `masters`, `workers` and `tasks`, printing
// and showing progress on the console, reading the time from its clock.
std::unique_ptr<cli::Command> NewGetCommand(const cli::ProcessLogging& logging, spinner::Output console);

}  // namespace vivodareze::program
