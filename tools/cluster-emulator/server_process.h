// One emulated server: an HTTP server on its own loopback port that can be
// killed (it then refuses connections) and restarted on the same port, as a
// real server process can; whatever state the cluster keeps for it survives,
// as a real server's disk would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster-emulator/faults.h"
#include "cluster-emulator/raw_listener.h"
#include "platform/http/server.h"

namespace vivodareze::emulator {

class ServerProcess {
 public:
  ServerProcess(std::string host, uint16_t port, http::Handler handler, std::function<void(std::string_view)> error_log);
  ~ServerProcess();  // Kill()

  // Binds the port (port 0: the system picks one, kept for restarts).
  Result<void> Start();
  // Closes the listener and every connection; requests in progress are cut off.
  void Kill();
  bool running() const;
  uint16_t port() const;
  // "http://host:port".
  std::string url() const;
  // Swaps the HTTP server for a listener that hangs up (or back).
  Result<void> SetCloseMode(CloseMode mode);

 private:
  Result<void> StartLocked();
  void StopLocked();

  std::string host_;
  http::Handler handler_;
  std::function<void(std::string_view)> error_log_;
  // Serializes starts and stops. A stop waits for the requests in progress,
  // and handlers ask for ports and states (the health, the endpoint list), so
  // those are read without it.
  mutable std::mutex mu_;
  std::atomic<uint16_t> port_;
  std::atomic<bool> running_{false};
  CloseMode close_ = CloseMode::kNone;
  std::unique_ptr<http::Server> http_;
  std::thread serve_;
  std::unique_ptr<RawListener> raw_;
};

}  // namespace vivodareze::emulator
