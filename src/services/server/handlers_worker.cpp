// The worker's block of the route table.
#include "services/server/server.h"

namespace vivodareze::services::server {

Result<void> Server::registerWorkerRoutes(http::Router&) {
  // The worker's routes and their handlers are registered here.
  return Ok();
}

}  // namespace vivodareze::services::server
