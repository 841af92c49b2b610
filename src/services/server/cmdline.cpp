/*
 * Splits a NUL-separated command line into arguments, masks the values of flags with
 * secret-sounding names, and joins the arguments again with their number and order unchanged.
 */
#include "services/server/cmdline.h"

#include <vector>

#include "platform/strings/fold.h"

namespace vivodareze::services::server {
namespace {

constexpr std::string_view kRedacted = "***";

bool IsSecretName(std::string_view name) {
  const std::string lower = strings::ToLower(name);
  for (std::string_view word : {"token", "secret", "password", "passwd"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecretFlags(std::string_view cmdline) {
  std::vector<std::string> args;
  size_t start = 0;
  // With "<=" a trailing NUL yields a last empty argument, so joining restores the terminator:
  // "a\0" splits into "a" and "".
  while (start <= cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  bool redact_next = false;
  bool flags_ended = false;
  for (std::string& arg : args) {
    // Masks the argument whatever it looks like, even if it starts with a dash or is "--".
    if (redact_next) {
      arg = kRedacted;
      redact_next = false;
      continue;
    }
    if (flags_ended || arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    std::string_view flag = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    size_t eq = flag.find('=');
    // Without "=" eq is npos, and substr then takes the whole flag. The value is not searched for
    // secret words.
    if (!IsSecretName(flag.substr(0, eq))) continue;
    if (eq == std::string_view::npos) {
      redact_next = true;
    } else {
      // Keeps everything through the first "=". For "--token=abc" that is 11 - 9 + 5 + 1 = 8
      // characters, "--token=".
      arg = arg.substr(0, arg.size() - flag.size() + eq + 1) + std::string(kRedacted);
    }
  }
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += '\0';
    out += args[i];
  }
  return out;
}

}  // namespace vivodareze::services::server
