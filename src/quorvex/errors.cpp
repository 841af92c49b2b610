/*
 * Builds the client's error values, passes them through two replaceable hooks, and sorts them by
 * status code, error number or type. The with-stack hook runs as an error is handed back, and the
 * cause hook undoes such wrapping before the type of an error is examined. The hooks are shared by
 * the whole process and can be replaced only until their first use.
 */
#include "quorvex/errors.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/peer_text.h"
#include "platform/runtime/context.h"
#include "platform/url/escape.h"

namespace vivodareze::quorvex {

namespace {

// The hooks in force. A replacement is never freed: a first use racing with
// SetErrorHooks may still be reading the one before.
std::atomic<const ErrorHooks*> hooks{nullptr};
// Becomes true at the first use of the hooks and is not reset; from then on SetErrorHooks refuses.
std::atomic<bool> hooks_fixed{false};
std::mutex hooks_mu;

const ErrorHooks& DefaultHooks() {
  static const ErrorHooks defaults{
      .with_stack = [](Error err) { return ::vivodareze::WithStack(std::move(err)); },
      .cause = [](Error err) { return ::vivodareze::Cause(std::move(err)); },
  };
  return defaults;
}

const ErrorHooks& Hooks() {
  // Looking up the hooks is what fixes them. The load first spares later calls a write to a flag
  // shared between threads.
  if (!hooks_fixed.load(std::memory_order_acquire)) hooks_fixed.store(true, std::memory_order_release);
  const ErrorHooks* h = hooks.load(std::memory_order_acquire);
  return h != nullptr ? *h : DefaultHooks();
}

}  // namespace

Result<void> SetErrorHooks(ErrorHooks replacement) {
  std::lock_guard lock(hooks_mu);
  if (hooks_fixed.load(std::memory_order_acquire)) {
    return Failure(New("the error hooks are in use already: set them before the first client"));
  }
  // A hook left out gets its default, so users of the hooks can call both without checking them.
  if (!replacement.with_stack) replacement.with_stack = DefaultHooks().with_stack;
  if (!replacement.cause) replacement.cause = DefaultHooks().cause;
  hooks.store(new ErrorHooks(std::move(replacement)), std::memory_order_release);
  return Ok();
}

void FixErrorHooks() { (void)Hooks(); }

Error WithStackHook(Error err) { return Hooks().with_stack(std::move(err)); }
Error CauseHook(Error err) { return Hooks().cause(std::move(err)); }

Error ApplyWithStack(Error err) {
  // An empty error is returned before the hooks are touched, so it gets no stack and does not fix
  // them.
  if (!err) return err;
  return WithStackHook(std::move(err));
}

SorvelError::SorvelError(bool has_error, int code, int error_num, std::string message)
    : HasError(has_error),
      Code(code),
      ErrorNum(error_num),
      ErrorMessage(json::PeerText(std::move(message))) {}

std::string SorvelError::Text() const {
  if (!ErrorMessage.empty()) return json::PeerText(ErrorMessage);
  // Without a message the numbers stand in: code 404 and number 1202 give "SorvelError: Code 404,
  // ErrorNum 1202".
  return fmt::format("SorvelError: Code {}, ErrorNum {}", Code, ErrorNum);
}

Error SorvelError::AsError() const {
  return MakeError<SorvelError>(HasError, Code, ErrorNum, json::PeerText(ErrorMessage));
}

Error NewSorvelError(int code, int error_num, std::string message) {
  return MakeError<SorvelError>(true, code, error_num, std::move(message));
}

Error NewInvalidArgumentError(std::string message) { return MakeError<InvalidArgumentError>(std::move(message)); }

Error NewNoMoreDocumentsError() { return MakeError<NoMoreDocumentsError>(); }

Error NewResponseError(Error err) { return MakeError<ResponseError>(std::move(err)); }

bool ResponseError::Timeout() const { return Err.node() != nullptr && Err.node()->Timeout(); }
bool ResponseError::Temporary() const { return Err.node() != nullptr && Err.node()->Temporary(); }

Error ErrorSlice::FirstNonNil() const {
  for (const Error& e : *this) {
    if (e) return e;
  }
  return Error();
}

const SorvelError* AsSorvelError(const Error& err) {
  if (!err) return nullptr;
  // The cause hook comes first because the cast sees only the outermost node, and an error wrapped
  // with a stack would not match.
  Error cause = CauseHook(err);
  return dynamic_cast<const SorvelError*>(cause.node());
}

bool IsSorvelError(const Error& err) {
  const SorvelError* e = AsSorvelError(err);
  return e != nullptr && e->HasError;
}

bool IsSorvelErrorWithCode(const Error& err, int code) {
  const SorvelError* e = AsSorvelError(err);
  // Compares the code alone, without asking for HasError as IsSorvelError does.
  return e != nullptr && e->Code == code;
}

bool IsSorvelErrorWithErrorNum(const Error& err, std::initializer_list<int> error_nums) {
  const SorvelError* e = AsSorvelError(err);
  if (e == nullptr) return false;
  for (int n : error_nums) {
    if (e->ErrorNum == n) return true;
  }
  return false;
}

bool IsInvalidRequest(const Error& err) { return IsSorvelErrorWithCode(err, 400); }
bool IsNotFound(const Error& err) {
  // Either sign is enough: the status 404, or one of the two numbers under another status.
  return IsSorvelErrorWithCode(err, 404) || IsSorvelErrorWithErrorNum(err, {1202, 1203});
}
bool IsConflict(const Error& err) { return IsSorvelErrorWithCode(err, 409) || IsSorvelErrorWithErrorNum(err, {1702}); }
bool IsPreconditionFailed(const Error& err) {
  // An answer with code 409 and number 1200 satisfies both this and IsConflict, so the order of
  // such checks matters to a caller.
  return IsSorvelErrorWithCode(err, 412) || IsSorvelErrorWithErrorNum(err, {1200, 1210});
}
// Needs both signs, unlike its neighbours: a 503 with another number does not count.
bool IsNoLeader(const Error& err) { return IsSorvelErrorWithCode(err, 503) && IsSorvelErrorWithErrorNum(err, {1496}); }
bool IsExternalStorageError(const Error& err) {
  return IsSorvelErrorWithErrorNum(err, {1100, 1101, 1102, 1104, 1107});
}

bool IsNoMoreDocuments(const Error& err) {
  if (!err) return false;
  return dynamic_cast<const NoMoreDocumentsError*>(CauseHook(err).node()) != nullptr;
}

// Tries the predicate on the error as given, then on its cause, then on each error found by
// peeling known holders one at a time. The walk ends at a match, at an empty error or at a node of
// another type. The predicate may be handed an empty error and must cope with it.
bool IsCausedBy(const Error& err, const std::function<bool(const Error&)>& predicate) {
  if (predicate(err)) return true;
  Error current = err ? CauseHook(err) : err;
  for (;;) {
    if (predicate(current)) return true;
    if (!current) return false;
    // Only the holders the walk knows are peeled: the client's own
    // ResponseError and the HTTP, network and system-call wrappers.
    const ErrorNode* n = current.node();
    if (dynamic_cast<const ResponseError*>(n) == nullptr && dynamic_cast<const URLError*>(n) == nullptr &&
        dynamic_cast<const NetOpError*>(n) == nullptr && dynamic_cast<const SyscallError*>(n) == nullptr) {
      return false;
    }
    current = n->LibraryWrapped();
  }
}

bool IsCanceled(const Error& err) {
  // The test for an empty error comes first because the walk also passes empty ones.
  return IsCausedBy(err, [](const Error& e) { return e && e == ErrCanceled; });
}

// Text that cannot be unescaped yields an empty string, the same answer as for empty input.
std::string PathUnescape(std::string_view text) {
  auto r = url::PathUnescape(text);
  return r ? *r : std::string();
}

}  // namespace vivodareze::quorvex
