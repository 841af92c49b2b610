// The operations the REST server calls behind its routes. The sync master
// implements MasterAPI and the sync worker WorkerAPI; the route handlers of
// each call exactly one operation per request.
#pragma once

#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::server {

class MasterAPI {
 public:
  virtual ~MasterAPI() = default;
  // No error while the master serves and its synchronization is healthy;
  // otherwise a status error (503 not ready, 412 unhealthy synchronization).
  virtual Result<void> Health(const Context& ctx) = 0;
};

class WorkerAPI {
 public:
  virtual ~WorkerAPI() = default;
  // No error while the worker runs; 503 "worker not in running phase" before.
  virtual Result<void> Health(const Context& ctx) = 0;
  // Whether the token is the one the worker holds for the channel; false
  // while the worker is not running.
  virtual bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) = 0;
};

}  // namespace vivodareze::services::server
