/*
 * Runs a server on a thread of its own, with the constructor waiting on it and the destructor
 * cancelling before it joins.
 */
#include "services/server/testing/loopback_server.h"

namespace vivodareze::services::server::testing {

using namespace std::chrono_literals;

LoopbackServer::LoopbackServer(ServerConfig config, ServerDependencies deps, const Context& parent) {
  config.DisableTLS = true;
  config.Address = "127.0.0.1:0";
  server_ = NewServer(std::move(config), std::move(deps));
  auto cc = WithCancel(parent);
  cancel_ = cc.cancel;
  run_ = std::thread([this, ctx = cc.ctx] {
    (void)server_->Run(ctx);
    // Lets the constructor stop waiting when Run returns before it listens.
    finished_.Fire();
  });
  EventCase listening(server_->Listening());
  EventCase finished(finished_);
  TimerCase limit(RealClock(), 20s);
  WaitAny({&listening, &finished, &limit});
  if (server_->Listening().Fired()) {
    std::string addr = server_->ListenAddress();
    // The last colon starts the port, so a tail of ":40123" gives 40123.
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
}

LoopbackServer::~LoopbackServer() {
  cancel_();
  run_.join();
}

}  // namespace vivodareze::services::server::testing
