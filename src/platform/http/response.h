// The head of an answer as it goes on the wire; no transport types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace vivodareze::http {

struct ResponseHead {
  std::string text;       // status line, fields and the blank line
  bool keep_alive = true;  // false when the connection closes after it
  bool send_body = true;   // false for HEAD and for statuses without a body
};

// Writes the head of the writer's answer. Content-Length, Transfer-Encoding
// and Connection come from the server, not the handler; a field whose name
// or value could split the head (CR, LF) is left out.
ResponseHead FormatResponseHead(const ResponseWriter& w, size_t body_size, unsigned version, bool keep_alive,
                                bool head_request);

// A plain-text answer to a request the server refuses ("431 Request Header
// Fields Too Large"); the connection closes after it.
std::string FormatRefusal(int status);

// The current time as an HTTP date, formatted at most once a second.
std::string_view HTTPDate();

}  // namespace vivodareze::http
