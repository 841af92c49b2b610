#include "pkg/cmd/listen_address.h"

namespace vivodareze::cmd {

std::string ListenAddress(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace vivodareze::cmd
