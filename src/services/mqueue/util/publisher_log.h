// The message trace log: one line per published queue message, for diagnosis.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::services::mqueue::util {

class PublisherLog {
 public:
  virtual ~PublisherLog() = default;
  virtual Result<void> Close() = 0;
  // Writes "<topic>: <message>\n" in one write; a write error is ignored.
  virtual void RecordMessage(std::string_view topic, std::string_view message) = 0;
};

// Appends to the file (created with permissions 0644 when missing), with
// synchronous writes; the error of the open is answered unchanged.
Result<std::shared_ptr<PublisherLog>> NewFilePublisherLog(const std::string& path);

// Records nothing.
std::shared_ptr<PublisherLog> NewNullPublisherLog();

}  // namespace vivodareze::services::mqueue::util
