// The master's block of the route table.
#include "services/server/server.h"

namespace vivodareze::services::server {

Result<void> Server::registerMasterRoutes(http::Router&) {
  // The master's routes and their handlers are registered here.
  return Ok();
}

}  // namespace vivodareze::services::server
