// Failures with an HTTP meaning.
//
// Everything that speaks the REST interface of masters and workers reports
// such failures as a StatusError: a status code and a message. The fixed
// values below are used wrapped (WithMessage(BadRequestError, "source
// missing")), so the innermost cause keeps its code; the predicates look at
// the innermost cause only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "platform/runtime/error.h"

namespace vivodareze::client {

class StatusError : public ErrorNode {
 public:
  explicit StatusError(int status_code, std::string message = {})
      : StatusCode(status_code), message_(std::move(message)) {}

  // The message, or "Status <code>" when it is empty.
  std::string Text() const override;
  const std::string& message() const { return message_; }

  // Whether a retry loop should give up on this failure: a 4xx answer other
  // than 408 will not change by asking again; 408, 5xx and answers below 200
  // may.
  bool Permanent() const { return IsPermanentStatus(StatusCode); }
  static bool IsPermanentStatus(int code) { return code >= 400 && code <= 499 && code != 408; }

  const int StatusCode;

 private:
  std::string message_;
};

// A new status error with a code and a message.
Error NewStatusError(int status_code, std::string message = {});

extern const Error BadRequestError;           // 400 "bad request"
extern const Error UnauthorizedError;         // 401 "unauthorized"
extern const Error NotFoundError;             // 404 "not found"
extern const Error RequestTimeoutError;       // 408 "request timeout"
extern const Error PreconditionFailedError;   // 412 "precondition failed"
extern const Error InternalServerError;       // 500 "internal server error"
extern const Error ServiceUnavailableError;   // 503 "service unavailable"

// Redirects the caller to Location; the REST server answers it with 307.
class RedirectToError : public ErrorNode {
 public:
  explicit RedirectToError(std::string location) : Location(std::move(location)) {}
  std::string Text() const override { return "redirect to " + Location; }
  const std::string Location;
};

// The JSON body of every error answer.
struct ErrorResponse {
  std::string Error;

  static constexpr auto Fields() {
    using R = ErrorResponse;
    return record::Table(record::MakeField("error", &R::Error));
  }
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};
VZ_JSON_DECLARE(ErrorResponse)

// The status code of the innermost cause when it is a StatusError.
std::pair<int, bool> IsStatusError(const Error& err);
// The innermost cause is a StatusError with this code and, when messages are
// given, whose stored message equals the first of them.
bool IsStatusErrorWithCode(const Error& err, int code, std::initializer_list<std::string_view> messages = {});
bool IsServiceUnavailable(const Error& err);
bool IsUnauthorized(const Error& err);
// The Location of the innermost cause when it is a RedirectToError.
std::pair<std::string, bool> IsRedirectTo(const Error& err);

// The error for an HTTP answer that the REST client does not accept: a
// StatusError with the body's "error" text (or no message; a text longer than
// json::kPeerTextBytes is cut), marked permanent
// for statuses 400 to 499.
Error ParseResponseError(std::string_view body, int status_code);

}  // namespace vivodareze::client
