// The answers of the REST server: JSON on success, the JSON error object
// under the status the error carries on failure.
#pragma once

#include <cstdint>
#include <optional>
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

// The answer of an operation without a result: its error, or 200 with an
// empty record ("{}" and a newline).
void answerEmpty(http::ResponseWriter& w, const Result<void>& result);

// The answer of an operation with a result: its error, or 200 with the result.
template <class T>
void answer(http::ResponseWriter& w, const Result<T>& result) {
  if (!result) return handleError(w, result.error());
  (void)sendJSON(w, 200, *result);
}

// A path segment read as a decimal 64-bit integer: an optional sign and
// digits, nothing else. The error names the conversion, the text and the
// reason ("ParseInt: parsing \"abc\": invalid syntax"); it carries no status.
Result<int64_t> parseInt64(std::string_view text);

// The first value of a query parameter, decoded; none when the parameter is
// absent ("?a" and "?a=" give an empty value).
std::optional<std::string> queryValue(const http::Request& r, std::string_view name);

template <class T>
Result<void> parseBody(const http::Request& r, T& destination) {
  auto decoded = json::UnmarshalInto(r.body, destination);
  if (!decoded) return Failure(bodyParseError(decoded.error()));
  return Ok();
}

}  // namespace vivodareze::services::server
