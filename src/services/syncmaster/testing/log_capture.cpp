/*
 * Stores each JSON record as text and finds messages by searching for their encoded field. Hooks
 * run on the writing thread before the record is stored, so a hook can act at the very moment of a
 * log line.
 */
#include "services/syncmaster/testing/log_capture.h"

#include <cstdlib>

namespace vivodareze::services::syncmaster::testing {

std::string MessageField(std::string_view message) {
  // The closing quote makes the match exact: "started" does not find "started again". The text is
  // inserted unescaped, so quotes in it must be given as JSON writes them.
  return "\"message\":\"" + std::string(message) + "\"";
}

void LogCapture::Write(std::string_view record) {
  // Hooks are collected under the lock but run without it, so a hook may call Records or Count
  // without deadlocking.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [message, hook] : hooks_) {
      if (record.find(MessageField(message)) != std::string_view::npos) due.push_back(hook);
    }
  }
  for (const auto& hook : due) hook();
  std::lock_guard lock(mu_);
  records_.emplace_back(record);
}

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

int LogCapture::Count(std::string_view message) const {
  const std::string field = MessageField(message);
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : records_) n += r.find(field) != std::string::npos ? 1 : 0;
  return n;
}

void LogCapture::OnMessage(std::string message, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(message), std::move(hook));
}

std::shared_ptr<logging::Service> NewCapturedLogService(std::shared_ptr<LogCapture> capture) {
  logging::LoggerOutputOptions options;
  options.JSON = true;
  logging::Environment env;
  env.stderr_writer = std::move(capture);
  auto service = logging::NewService("debug", options, env);
  if (!service) std::abort();  // "debug" is a known level
  return *service;
}

}  // namespace vivodareze::services::syncmaster::testing
