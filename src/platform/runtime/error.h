// Errors as values.
//
// An Error is an immutable, cheaply copied handle to a node that knows its
// text and, when it wraps another error, its cause. An empty Error means
// success. Layers add context in front of the error they received
// ("Refresh failed: <cause text>") and tests look at the innermost cause or
// search the chain for a typed node (As<StatusError>) or a sentinel (Is).
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Only fmt's core: the formatting itself happens in the fmt library, and this
// header is included by nearly every file of the project.
#include <fmt/core.h>

namespace vivodareze {

class Error;

// One link of an error chain. Concrete error kinds derive from it and add
// their own fields; nodes are immutable once made.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of the error, including the text of its causes where the
  // kind shows them.
  virtual std::string Text() const = 0;
  // The error this one wraps as a cause (a message or stack wrapper), or empty.
  virtual Error Cause() const;
  // For wrappers of the network, system-call and database-client libraries
  // that hold an error without being its cause: the held error. The error
  // classifiers peel these; Cause() stops at them.
  virtual Error LibraryWrapped() const;
  // Network errors answer these themselves; everything else says false.
  virtual bool Timeout() const { return false; }
  virtual bool Temporary() const { return false; }
};

// Dropping an Error unread is a bug, so the type is [[nodiscard]]: every
// function that returns one by value warns when its caller ignores it.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The error's text; "" for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity: two handles to the same node. Sentinels are compared this way.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value or the error that prevented it. A std::expected that cannot be
// dropped: every function returning a Result is [[nodiscard]] through the
// type. It converts both ways with std::expected<T, Error>; the monadic
// members (and_then, or_else) take callables that return std::expected, since
// the standard library recognises only that type there.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}
};

// A value answered together with an error, for calls whose value means
// something beside an error too (a document's metadata as far as the server
// reported it). A std::pair that cannot be dropped unread; it binds as
// `auto [value, err] = ...`.
template <class T>
struct [[nodiscard]] ValueWithError : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
};

// The failure side of a Result: `return Failure(err);`.
inline std::unexpected<Error> Failure(Error err) { return std::unexpected<Error>(std::move(err)); }

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

// The error of a result, or no error.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

// Turns an error into a Result<void>: success for no error.
inline Result<void> ToResult(Error err) {
  if (err) return Failure(std::move(err));
  return {};
}

// Returns early from the enclosing function when `expr` (a Result) failed.
#define VZ_TRY(expr)                                                        \
  do {                                                                      \
    auto vz_try_result_ = (expr);                                           \
    if (!vz_try_result_) return ::vivodareze::Failure(vz_try_result_.error()); \
  } while (0)

// ---- The three kinds every layer builds ----------------------------------

// A plain error: a text and the place it was made.
class PlainError : public ErrorNode {
 public:
  PlainError(std::string text, std::source_location where) : text_(std::move(text)), where_(where) {}
  std::string Text() const override { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string text_;
  std::source_location where_;
};

// A message in front of a cause: "message: cause".
class MessageError : public ErrorNode {
 public:
  MessageError(std::string message, Error cause);
  std::string Text() const override;
  Error Cause() const override;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorNode> cause_;
};

// Records where an error passed; its text is the cause's text unchanged.
class StackError : public ErrorNode {
 public:
  StackError(Error cause, std::source_location where);
  std::string Text() const override;
  Error Cause() const override;
  const std::source_location& where() const { return where_; }

 private:
  std::shared_ptr<const ErrorNode> cause_;
  std::source_location where_;
};

// A format string together with the place of the call that passed it. The
// formatting helpers take this instead of a trailing defaulted
// std::source_location (which cannot follow a parameter pack), so the location
// recorded is the caller's line, not the helper's. Checked at compile time like
// fmt::format_string; fmt::runtime(text) passes a string known only at run time.
template <class... Args>
class LocatedFormat {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval LocatedFormat(const S& format, std::source_location where = std::source_location::current())
      : format_(format), where_(where) {}
  LocatedFormat(fmt::basic_runtime<char> format, std::source_location where = std::source_location::current())
      : format_(format), where_(where) {}

  fmt::format_string<Args...> format() const { return format_; }
  const std::source_location& where() const { return where_; }

 private:
  fmt::format_string<Args...> format_;
  std::source_location where_;
};

// Makes a plain error that records where it was made.
Error New(std::string text, std::source_location where = std::source_location::current());

// Makes a plain error from a fmt format.
template <class... Args>
Error Errorf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  return New(fmt::format(format.format(), std::forward<Args>(args)...), format.where());
}

// A message wrapper around err; no error for no error.
Error WithMessage(Error err, std::string message);
// A stack wrapper around err; no error for no error.
Error WithStack(Error err, std::source_location where = std::source_location::current());
// A stack wrapper around a message wrapper; no error for no error.
Error Wrap(Error err, std::string message, std::source_location where = std::source_location::current());

template <class... Args>
Error WithMessagef(Error err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return err;
  return WithMessage(std::move(err), fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
Error Wrapf(Error err, LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!err) return err;
  return Wrap(std::move(err), fmt::format(format.format(), std::forward<Args>(args)...), format.where());
}

// The innermost cause: follows Cause() while there is one.
Error Cause(Error err);

// The next error along the chain: the cause, else a library wrapper's held error.
Error Unwrap(const Error& err);

// Whether `target` (by identity) is err or anywhere along its chain.
bool Is(const Error& err, const Error& target);

// The first node of type T along the chain (cause and library wrappers), or null.
// The pointer stays valid as long as `err` does.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = Unwrap(e)) {
    if (auto* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

// Makes an error of a node type: MakeError<StatusError>(503, "...").
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A sentinel: an error made once and compared by identity.
Error Sentinel(std::string text);

// ---- Platform error kinds the classifiers know ---------------------------

// End of input of a reader.
extern const Error ErrEOF;

// An operating-system error code (errno).
class SystemError : public ErrorNode {
 public:
  explicit SystemError(int code) : code_(code) {}
  std::string Text() const override;
  int code() const { return code_; }
  bool Timeout() const override;
  bool Temporary() const override;

 private:
  int code_;
};

// A failed system call: "<syscall>: <error>".
class SyscallError : public ErrorNode {
 public:
  SyscallError(std::string syscall, Error err) : syscall_(std::move(syscall)), err_(std::move(err)) {}
  std::string Text() const override { return syscall_ + ": " + err_.Text(); }
  Error LibraryWrapped() const override { return err_; }
  bool Timeout() const override;
  bool Temporary() const override;

 private:
  std::string syscall_;
  Error err_;
};

// A failed network operation: "<op> <net> <addr>: <error>".
class NetOpError : public ErrorNode {
 public:
  NetOpError(std::string op, std::string net, std::string addr, Error err)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Text() const override;
  Error LibraryWrapped() const override { return err_; }
  bool Timeout() const override;
  bool Temporary() const override;
  const std::string& op() const { return op_; }

 private:
  std::string op_, net_, addr_;
  Error err_;
};

// A failed URL request: "<Op> \"<url>\": <error>".
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Text() const override;
  Error LibraryWrapped() const override { return err_; }
  bool Timeout() const override;
  bool Temporary() const override;
  const std::string& url() const { return url_; }

 private:
  std::string op_, url_;
  Error err_;
};

// A name resolver's configuration could not be read.
class DNSConfigError : public ErrorNode {
 public:
  explicit DNSConfigError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return "error reading DNS config: " + err_.Text(); }
  Error LibraryWrapped() const override { return err_; }

 private:
  Error err_;
};

// A time-out of a network call that carries only its text.
class TimeoutError : public ErrorNode {
 public:
  explicit TimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }

 private:
  std::string text_;
};

}  // namespace vivodareze
