// How a REST server shares its connections: a reserve beyond its limit for
// the health check, and a cap per client address, so that one client that
// opens connections and leaves them idle locks out neither the health check
// nor the operators, the workers and the other data center.
#pragma once

#include <cstddef>

namespace vivodareze::services::server {

// Connections accepted beyond the server's limit for the health route alone
// (the version route of a standalone process, its only route).
inline constexpr size_t kHealthReserve = 64;
// The most connections one client address holds at once (never more than
// half of the server's limit). Every process of a data center may run on
// one host, and the other data center's readers may reach the masters
// through one address: this leaves them room many times over.
inline constexpr size_t kMaxConnectionsPerAddress = 1024;

}  // namespace vivodareze::services::server
