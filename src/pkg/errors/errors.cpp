#include "pkg/errors/errors.h"

#include <cerrno>
#include <functional>
#include <optional>

#include "platform/runtime/context.h"

namespace vivodareze::errors {

AggregateError AggregateError::Add(vivodareze::Error e) const {
  AggregateError next = *this;
  next.errors_.push_back(std::move(e));
  return next;
}

std::string AggregateError::Error() const {
  if (errors_.empty()) return "no errors";
  if (errors_.size() == 1) return errors_[0].Text();
  return errors_[0].Text() + ", ...";
}

vivodareze::Error AggregateError::AsError() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return errors_[0];
  return MakeError<AggregateErrorNode>(*this);
}

bool IsTimeout(const Error& err) { return err && Cause(err).node()->Timeout(); }

bool IsTemporary(const Error& err) { return err && Cause(err).node()->Temporary(); }

namespace {

// The answer about one error of the chain: true or false ends the search,
// nullopt goes on peeling.
using Test = std::function<std::optional<bool>(const Error&)>;

bool Search(Error e, const Test& test) {
  for (;;) {
    e = Cause(e);
    if (!e) return false;
    if (std::optional<bool> answer = test(e)) return *answer;
    // Peel the wrappers of the network, system-call and database-client
    // libraries, which hold an error without naming it as their cause.
    bool peeled = false;
    while (e) {
      Error held = e.node()->LibraryWrapped();
      if (!held) break;
      e = std::move(held);
      peeled = true;
    }
    if (!peeled) return false;
  }
}

Test IsSentinel(const Error& target) {
  return [target](const Error& e) -> std::optional<bool> {
    if (e == target) return true;
    return std::nullopt;
  };
}

// An operating-system error code ends the search whichever code it is.
Test IsSystemCode(int code) {
  return [code](const Error& e) -> std::optional<bool> {
    if (auto* se = dynamic_cast<const SystemError*>(e.node())) return se->code() == code;
    return std::nullopt;
  };
}

}  // namespace

bool IsEOF(const Error& err) { return Search(err, IsSentinel(ErrEOF)); }
bool IsConnectionRefused(const Error& err) { return Search(err, IsSystemCode(ECONNREFUSED)); }
bool IsConnectionReset(const Error& err) { return Search(err, IsSystemCode(ECONNRESET)); }
bool IsContextCanceled(const Error& err) { return Search(err, IsSentinel(ErrCanceled)); }
bool IsContextDeadlineExpired(const Error& err) { return Search(err, IsSentinel(ErrDeadlineExceeded)); }

}  // namespace vivodareze::errors
