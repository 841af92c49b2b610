// Keeps the JSON log records of one logging service for a test to look at.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"
#include "platform/log/writer.h"

namespace vivodareze::services::syncmaster::testing {

class LogCapture : public log::Writer {
 public:
  void Write(std::string_view record) override;

  // Every record so far, in the order written.
  std::vector<std::string> Records() const;
  // How many records carry exactly this message.
  int Count(std::string_view message) const;
  // Calls hook on the writing thread whenever a record with this message is
  // written (before it is kept).
  void OnMessage(std::string message, std::function<void()> hook);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

// "\"message\":\"<text>\"", the way a JSON record carries a message.
std::string MessageField(std::string_view message);

// A logging service at debug level whose JSON records go to capture only.
std::shared_ptr<logging::Service> NewCapturedLogService(std::shared_ptr<LogCapture> capture);

}  // namespace vivodareze::services::syncmaster::testing
