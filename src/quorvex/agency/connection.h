// The agency connection: one connection per agent, every request sent to all
// agents at once.
//
// The first success wins; a client error (4xx other than 408) from any agent
// ends the attempt; redirects (the agents are not followed) and server
// trouble count as temporary, and the whole attempt is repeated with a
// growing pause until a deadline. Callers that want the raw answer (the
// response or raw-response option in the context) get the agents asked one
// after another, so that only one agent at a time fills their slots.
#pragma once

#include "quorvex/connection.h"
#include "quorvex/http/connection.h"

namespace vivodareze::quorvex::agency {

// An empty endpoint list is accepted; every request then fails with
// "no connections".
Result<ConnectionPtr> NewAgencyConnection(http::ConnectionConfig config);

}  // namespace vivodareze::quorvex::agency
