// The address a run command's REST server listens on.
#pragma once

#include <string>

namespace vivodareze::cmd {

// The host, ":" and the port in decimal; a host that holds a colon (an IPv6
// address) is put in square brackets first: "[::1]:9000".
std::string ListenAddress(const std::string& host, int port);

}  // namespace vivodareze::cmd
