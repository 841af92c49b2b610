/*
 * Implements the error chain: wrappers that put text or a place around a cause, the functions that
 * walk from one link to the next, and the system and network kinds. A link leads on either through
 * Cause() or through LibraryWrapped(). Cause, the function, follows only the first, while Unwrap
 * and the searches built on it follow both.
 */
#include "platform/runtime/error.h"

#include <cerrno>
#include <cstring>

namespace vivodareze {

// Defined here because Error is only forward-declared where the header declares ErrorNode.
Error ErrorNode::Cause() const { return {}; }
Error ErrorNode::LibraryWrapped() const { return {}; }

MessageError::MessageError(std::string message, Error cause)
    : message_(std::move(message)), cause_(cause.shared_node()) {}

std::string MessageError::Text() const {
  return cause_ ? message_ + ": " + cause_->Text() : message_;
}

Error MessageError::Cause() const { return Error(cause_); }

StackError::StackError(Error cause, std::source_location where) : cause_(cause.shared_node()), where_(where) {}

std::string StackError::Text() const { return cause_ ? cause_->Text() : std::string(); }

Error StackError::Cause() const { return Error(cause_); }

Error New(std::string text, std::source_location where) {
  return MakeError<PlainError>(std::move(text), where);
}

// An empty error passes through unchanged, so callers can wrap a result without testing for
// success first.
Error WithMessage(Error err, std::string message) {
  if (!err) return err;
  return MakeError<MessageError>(std::move(message), std::move(err));
}

Error WithStack(Error err, std::source_location where) {
  if (!err) return err;
  return MakeError<StackError>(std::move(err), where);
}

Error Wrap(Error err, std::string message, std::source_location where) {
  if (!err) return err;
  // The stack node goes outermost: wrapping "EOF" with "read failed" gives StackError,
  // MessageError, then the original, and the text "read failed: EOF".
  return MakeError<StackError>(WithMessage(std::move(err), std::move(message)), where);
}

Error Cause(Error err) {
  while (err) {
    Error next = err.node()->Cause();
    if (!next) break;
    err = std::move(next);
  }
  return err;
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  if (Error c = err.node()->Cause()) return c;
  return err.node()->LibraryWrapped();
}

bool Is(const Error& err, const Error& target) {
  // An empty target stands for success and matches only an empty err. Otherwise nodes are
  // compared, so two errors made separately from the same text do not match.
  if (!target) return !err;
  for (Error e = err; e; e = Unwrap(e)) {
    if (e == target) return true;
  }
  return false;
}

Error Sentinel(std::string text) { return New(std::move(text)); }

const Error ErrEOF = Sentinel("EOF");

std::string SystemError::Text() const {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code_, buf, sizeof buf);
  return s;
}

bool SystemError::Timeout() const { return code_ == ETIMEDOUT || code_ == EAGAIN || code_ == EWOULDBLOCK; }

// Ends with Timeout(), so each code that counts as a time-out is temporary as well.
bool SystemError::Temporary() const {
  return code_ == EINTR || code_ == EMFILE || code_ == ENFILE || code_ == ECONNRESET || code_ == ECONNABORTED ||
         Timeout();
}

// Asks only the node directly held. The answer passes through nested system-call, network and URL
// wrappers because each forwards it, but a message or stack wrapper in between answers false.
static bool WrappedTimeout(const Error& e) { return e && e.node()->Timeout(); }
static bool WrappedTemporary(const Error& e) { return e && e.node()->Temporary(); }

bool SyscallError::Timeout() const { return WrappedTimeout(err_); }
bool SyscallError::Temporary() const { return WrappedTemporary(err_); }

// Empty parts are left out with their space: op "read" with no net or addr gives "read: <error>".
std::string NetOpError::Text() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!addr_.empty()) s += " " + addr_;
  return s + ": " + err_.Text();
}
bool NetOpError::Timeout() const { return WrappedTimeout(err_); }
bool NetOpError::Temporary() const { return WrappedTemporary(err_); }

std::string URLError::Text() const { return op_ + " \"" + url_ + "\": " + err_.Text(); }
bool URLError::Timeout() const { return WrappedTimeout(err_); }
bool URLError::Temporary() const { return WrappedTemporary(err_); }

}  // namespace vivodareze
