// The HTTP transports the cluster service talks to its cluster through: one
// for the coordinators, one per agent set, one per DB server, each metered
// under its peer kind.
#pragma once

#include <memory>
#include <string>

#include "platform/httpclient/transport.h"

namespace vivodareze::services::cluster {

// A transport with dial and keep-alive time-outs of 30 s, at most 100 idle
// connections closed after 90 s, expect-continue 1 s, the proxy from the
// environment and server certificates verified against the system's roots;
// every connection is counted under `group` ("coordinator", "agency",
// "dbserver").
Result<std::shared_ptr<httpclient::Transport>> NewMeteredTransport(const std::string& group);

}  // namespace vivodareze::services::cluster
