// A REST server of the test's own: plain HTTP on a free loopback port,
// serving from construction until destruction (which stops it and joins
// its thread on every path of the test).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/context.h"
#include "platform/runtime/event.h"
#include "services/server/server.h"

namespace vivodareze::services::server::testing {

class LoopbackServer {
 public:
  // The configuration's address and TLS settings are replaced. The server
  // runs in a child of parent, whose clock its requests follow.
  LoopbackServer(ServerConfig config, ServerDependencies deps, const Context& parent = Context::Background());
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 and "" when the server did not come up within 20 s.
  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Server> server_;
  CancelFunc cancel_;
  Event finished_;
  std::thread run_;
  uint16_t port_ = 0;
};

}  // namespace vivodareze::services::server::testing
