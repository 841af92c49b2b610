// The error values of the database client and the tests callers apply to them.
//
// SorvelError is the database's own error record: servers send it as the body
// of a failed call and the client builds one itself when it turns a bare
// status into an error. Every test first passes the error through the Cause
// hook, so an error that other layers wrapped is still recognised by its
// innermost cause.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"

namespace vivodareze::quorvex {

// The database's error record. Answer records embed it (record::kInline) so
// that its four members sit at their top level.
class SorvelError : public ErrorNode {
 public:
  bool HasError = false;
  int Code = 0;
  int ErrorNum = 0;
  std::string ErrorMessage;

  SorvelError() = default;
  // The message is cut to the limit of texts from a peer
  // (json::kPeerTextBytes): it comes from the server.
  SorvelError(bool has_error, int code, int error_num, std::string message);
  SorvelError(const SorvelError&) = default;
  SorvelError& operator=(const SorvelError&) = default;

  // The message (cut as above), or "SorvelError: Code %d, ErrorNum %d" without one.
  std::string Text() const override;
  bool Timeout() const override { return HasError && (Code == 408 || Code == 504); }
  bool Temporary() const override { return HasError && Code == 503; }

  // This record as an error value, its message cut as the constructor cuts it
  // (a record decoded from an answer holds the message whole).
  Error AsError() const;

  static constexpr auto Fields() {
    using R = SorvelError;
    return record::Table(record::MakeField("error", &R::HasError), record::MakeField("code", &R::Code),
                         record::MakeField("errorNum", &R::ErrorNum),
                         record::MakeField("errorMessage", &R::ErrorMessage));
  }
};

// An error record with HasError set.
Error NewSorvelError(int code, int error_num, std::string message);

// An argument refused before any request was made.
class InvalidArgumentError : public ErrorNode {
 public:
  explicit InvalidArgumentError(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string Message;
};
Error NewInvalidArgumentError(std::string message);

// A cursor has no further document.
class NoMoreDocumentsError : public ErrorNode {
 public:
  std::string Text() const override { return "no more documents"; }
};
Error NewNoMoreDocumentsError();

// A transport failure after the request had been written out: the server may
// have executed it, so it must not be sent elsewhere. The failure is held, not
// named as cause, so the Cause hook stops here; the error walk peels it.
class ResponseError : public ErrorNode {
 public:
  explicit ResponseError(Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Text(); }
  Error LibraryWrapped() const override { return Err; }
  bool Timeout() const override;
  bool Temporary() const override;
  Error Err;
};
Error NewResponseError(Error err);

// A list of errors, some of which may be absent.
struct ErrorSlice : std::vector<Error> {
  using std::vector<Error>::vector;
  // The first present entry, or no error.
  Error FirstNonNil() const;
};

// ---- Package hooks --------------------------------------------------------

// The client's two hooks over errors. `with_stack` is applied to every error
// the client returns; the default records where the error passed (a stack
// wrapper whose text is the cause's text). `cause` gives the innermost cause
// of an error, which every test below looks at; the default follows the cause
// chain down to the first error without a cause.
struct ErrorHooks {
  std::function<Error(Error)> with_stack;
  std::function<Error(Error)> cause;
};

// Replaces the hooks (an empty one keeps its default). Only before the hooks
// are first used (a client made, an error made or tested by the client):
// afterwards it answers an error and changes nothing, so the hooks are never
// re-pointed while clients run.
Result<void> SetErrorHooks(ErrorHooks hooks);

// Fixes the hooks as they stand; every new client does.
void FixErrorHooks();
// The hooks in force; the first call fixes them.
Error WithStackHook(Error err);
Error CauseHook(Error err);

// Passes err through WithStackHook; no error stays no error.
Error ApplyWithStack(Error err);

// ---- Tests ----------------------------------------------------------------

// The SorvelError that is the cause of err, or null.
const SorvelError* AsSorvelError(const Error& err);

bool IsSorvelError(const Error& err);
bool IsSorvelErrorWithCode(const Error& err, int code);
bool IsSorvelErrorWithErrorNum(const Error& err, std::initializer_list<int> error_nums);
bool IsInvalidRequest(const Error& err);
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);
bool IsPreconditionFailed(const Error& err);
bool IsNoLeader(const Error& err);
bool IsExternalStorageError(const Error& err);
bool IsNoMoreDocuments(const Error& err);
// The cancellation of a context, also when the HTTP client or a ResponseError
// holds it. A deadline that ran out is not a cancellation.
bool IsCanceled(const Error& err);

// Whether the predicate holds for err, its cause, or an error that the cause
// holds through a ResponseError or the network and system-call wrappers.
bool IsCausedBy(const Error& err, const std::function<bool(const Error&)>& predicate);

// Percent-decoding of one path segment; a malformed escape gives "".
std::string PathUnescape(std::string_view text);

}  // namespace vivodareze::quorvex
