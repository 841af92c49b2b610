// The process's logging as the command line holds it: written once by the
// root pre-run before any command runs, read-only afterwards.
#pragma once

#include <memory>

#include "platform/log/logger.h"

namespace vivodareze::logging {
class Service;
}

namespace vivodareze::cmd::cli {

struct ProcessLogging {
  // The command line's logger (component "cli").
  log::Logger cli;
  // The process's one logging service.
  std::shared_ptr<logging::Service> service;
};

}  // namespace vivodareze::cmd::cli
