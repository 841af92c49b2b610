// The answers of the REST server: JSON on success, the JSON error object
// under the status the error carries on failure.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/json/json.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::server {

// Writes a success answer whose JSON text is given: the text and a newline.
Result<void> sendJSONText(http::ResponseWriter& w, int status, const Result<std::string>& text);

// Writes "{}" (no newline): an answer without any value.
Result<void> sendJSON(http::ResponseWriter& w, int status);

// Writes the record, list or map as JSON (HTML-safe escaping) and a newline.
template <class T>
Result<void> sendJSON(http::ResponseWriter& w, int status, const T& body) {
  return sendJSONText(w, status, json::Marshal(body));
}

// Writes {"error": message} ("Unknown error" for an empty message).
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// Maps an error to its status (the innermost status error's code, 408 for an
// expired deadline, 500 with "context canceled: " in front for a cancelled
// context, else 500) and writes the error answer with the error's full text.
void handleError(http::ResponseWriter& w, const Error& err);

// Decodes the request body into the destination record. A body that is not
// JSON for it fails with "Cannot parse request body: <reason>: bad request" (400).
template <class T>
Result<void> parseBody(const http::Request& r, T& destination);

// The status handleError answers for an error (and the text it writes).
std::pair<int, std::string> errorStatus(const Error& err);

// The error parseBody returns for a decoding failure.
Error bodyParseError(const Error& decode_error);

template <class T>
Result<void> parseBody(const http::Request& r, T& destination) {
  auto decoded = json::UnmarshalInto(r.body, destination);
  if (!decoded) return Failure(bodyParseError(decoded.error()));
  return Ok();
}

}  // namespace vivodareze::services::server
