// The command line of the cluster-emulator program.
#pragma once

#include <string>
#include <vector>

#include "cluster-emulator/cluster.h"

namespace vivodareze::emulator {

struct ProgramOptions {
  EmulatorOptions cluster;
  std::string root_password_file;
  std::string endpoints_file;
  bool help = false;
};

// Reads "--name=value" and "--name value" flags (the arguments without the
// program name). Unknown flags, values that are not numbers and stray
// arguments are errors.
Result<ProgramOptions> ParseArgs(const std::vector<std::string>& args);

// Reads the files the flags name into the options (the root password; the
// JWT secret file is read by the cluster, which reads it again on reload).
Result<void> LoadFiles(ProgramOptions& options);

extern const char kUsage[];

}  // namespace vivodareze::emulator
