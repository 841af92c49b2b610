/*
 * Runs one listener at a time on a host and port: an HTTP server on its own thread, or a raw
 * listener while a close mode is set. Start, Kill and SetCloseMode take the mutex and leave the
 * work to the Locked helpers, which expect it held. The port the HTTP server bound is stored back,
 * so a restart asks for the same one.
 */
#include "cluster-emulator/server_process.h"

#include <fmt/format.h>

namespace vivodareze::emulator {

ServerProcess::ServerProcess(std::string host, uint16_t port, http::Handler handler,
                             std::function<void(std::string_view)> error_log)
    : host_(std::move(host)), handler_(std::move(handler)), error_log_(std::move(error_log)), port_(port) {}

ServerProcess::~ServerProcess() { Kill(); }

Result<void> ServerProcess::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  return StartLocked();
}

Result<void> ServerProcess::StartLocked() {
  if (close_ != CloseMode::kNone) {
    auto raw = RawListener::Listen(host_, port_.load(), close_);
    if (!raw) return Failure(raw.error());
    raw_ = std::move(*raw);
    running_ = true;
    return Ok();
  }
  http::ServerOptions options;
  options.address = fmt::format("{}:{}", host_, port_.load());
  options.handler = handler_;
  options.error_log = error_log_;
  // Long polls and slow test peers must not be cut off by the server.
  options.read_timeout = std::chrono::minutes(5);
  options.idle_timeout = std::chrono::minutes(5);
  auto server = http::Server::Listen(std::move(options));
  if (!server) return Failure(server.error());
  http_ = std::move(*server);
  port_ = http_->port();
  serve_ = std::thread([s = http_.get()] { (void)s->Serve(); });
  running_ = true;
  return Ok();
}

void ServerProcess::StopLocked() {
  if (http_) {
    // Close lets Serve return, and the join waits for that. The thread holds a plain pointer to
    // the server, so the server may be destroyed only after the join.
    http_->Close();
    if (serve_.joinable()) serve_.join();
    http_.reset();
  }
  raw_.reset();
  running_ = false;
}

void ServerProcess::Kill() {
  std::lock_guard lock(mu_);
  StopLocked();
}

bool ServerProcess::running() const { return running_.load(); }

uint16_t ServerProcess::port() const { return port_.load(); }

std::string ServerProcess::url() const { return fmt::format("http://{}:{}", host_, port()); }

Result<void> ServerProcess::SetCloseMode(CloseMode mode) {
  std::lock_guard lock(mu_);
  if (mode == close_) return Ok();
  bool was_running = running_;
  StopLocked();
  close_ = mode;
  // A stopped process just remembers the mode, and the next Start picks its listener by it.
  if (!was_running) return Ok();
  return StartLocked();
}

}  // namespace vivodareze::emulator
