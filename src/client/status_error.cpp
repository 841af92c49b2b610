/*
 * Gives HTTP status codes the form of errors and reads them back out. The predicates go to the
 * innermost cause and test its type there, so context added by wrapping does not change their
 * answer. ParseResponseError builds such an error from a REST answer and marks the 4xx ones
 * permanent for retry loops.
 */
#include "client/status_error.h"

#include <fmt/format.h>

#include "pkg/retry/retry.h"
#include "platform/json/binding.h"
#include "platform/json/peer_text.h"

namespace vivodareze::client {

std::string StatusError::Text() const {
  if (message_.empty()) return fmt::format("Status {}", StatusCode);
  return message_;
}

Error NewStatusError(int status_code, std::string message) {
  return MakeError<StatusError>(status_code, std::move(message));
}

const Error BadRequestError = NewStatusError(400, "bad request");
const Error UnauthorizedError = NewStatusError(401, "unauthorized");
const Error NotFoundError = NewStatusError(404, "not found");
const Error RequestTimeoutError = NewStatusError(408, "request timeout");
const Error PreconditionFailedError = NewStatusError(412, "precondition failed");
const Error InternalServerError = NewStatusError(500, "internal server error");
const Error ServiceUnavailableError = NewStatusError(503, "service unavailable");

VZ_JSON_DEFINE(ErrorResponse)

std::pair<int, bool> IsStatusError(const Error& err) {
  if (!err) return {0, false};
  if (auto* s = dynamic_cast<const StatusError*>(Cause(err).node())) return {s->StatusCode, true};
  return {0, false};
}

bool IsStatusErrorWithCode(const Error& err, int code, std::initializer_list<std::string_view> messages) {
  if (!err) return false;
  auto* s = dynamic_cast<const StatusError*>(Cause(err).node());
  if (s == nullptr || s->StatusCode != code) return false;
  // No messages means the code alone decides. A list holding one empty string is a real comparison
  // and matches an error stored without a message.
  return messages.size() == 0 || s->message() == *messages.begin();
}

bool IsServiceUnavailable(const Error& err) { return IsStatusErrorWithCode(err, 503); }

bool IsUnauthorized(const Error& err) { return IsStatusErrorWithCode(err, 401); }

std::pair<std::string, bool> IsRedirectTo(const Error& err) {
  if (!err) return {"", false};
  if (auto* r = dynamic_cast<const RedirectToError*>(Cause(err).node())) return {r->Location, true};
  return {"", false};
}

Error ParseResponseError(std::string_view body, int status_code) {
  std::string message;
  if (!body.empty()) {
    ErrorResponse resp;
    // The peer's text is cut before it becomes an error that logs repeat.
    if (json::Read(body, resp)) message = json::PeerText(resp.Error);
  }
  // An empty or unreadable body leaves the message empty, so Text() falls back to, say, "Status
  // 409".
  Error err = NewStatusError(status_code, std::move(message));
  // The wrapper keeps the status error as innermost cause. 404 and 408 get it; 302 and 503 do not.
  if (status_code >= 400 && status_code <= 499) return retry::Permanent(err);
  return err;
}

}  // namespace vivodareze::client
