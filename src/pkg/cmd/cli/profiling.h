// Runs the command line under optional CPU and heap profiling, chosen by the
// environment: PPROF_CPU_FILENAME names the CPU profile, PPROF_MEMORY_FILENAME
// the heap report written when the command's run returns.
#pragma once

#include <string>
#include <vector>

#include "pkg/cmd/cli/command.h"
#include "platform/log/logger.h"

namespace vivodareze::cmd::cli {

// Executes the root command over the arguments (without the program name).
// A CPU profile file that cannot be created, or a profiler that cannot start,
// is reported on standard output and no command runs. A failed heap report
// is the warning "profileMemory failed" and the error returned when the
// command itself succeeded. `logger` is read only after the command ran.
Result<void> RunCommandWithProfile(Command& root, const log::Logger& logger, const std::vector<std::string>& args);

// Writes the heap report into the file; nothing for an empty name.
Result<void> ProfileMemory(const std::string& file_name);

}  // namespace vivodareze::cmd::cli
