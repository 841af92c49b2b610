/*
 * Looks up environment variables with a fallback for the caller.
 */
#include "pkg/cmd/cli/utils.h"

#include <cstdlib>

#include "pkg/cmd/cli/flags.h"

namespace vivodareze::cmd::cli {

bool GetBoolEnvVar(const std::string& name, bool def) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return def;
  auto parsed = ParseBool(value);
  return parsed ? *parsed : def;
}

std::string GetEnvVar(const std::string& name, const std::string& def) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing yields an empty string here, not the default as in GetBoolEnvVar.
  return value == nullptr ? def : std::string(value);
}

}  // namespace vivodareze::cmd::cli
