// What every layer shares about errors: building and unwrapping them, an
// aggregate of several failures, and the classifiers that tell time-outs,
// temporary failures, end of input, refused and reset connections and ended
// contexts apart, also when the cause sits inside a network, system-call or
// database-client wrapper.
#pragma once

#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::errors {

// Building and unwrapping, as the runtime does it: New (plain error with a
// stack), WithStack, Wrap, Wrapf, WithMessage, WithMessagef and Cause (the
// innermost cause). Each answers no error for no error, except New.
using ::vivodareze::Cause;
using ::vivodareze::New;
using ::vivodareze::WithMessage;
using ::vivodareze::WithMessagef;
using ::vivodareze::WithStack;
using ::vivodareze::Wrap;
using ::vivodareze::Wrapf;

// Failures collected by an operation that goes on after the first. A value:
// Add answers a new aggregate.
class AggregateError {
 public:
  // A new aggregate with e appended (callers add only errors that occurred).
  [[nodiscard]] AggregateError Add(vivodareze::Error e) const;
  // "no errors"; the one error's text; or the first error's text and ", ...".
  std::string Error() const;
  // No error when empty, the one error itself, or the aggregate as an error.
  vivodareze::Error AsError() const;
  const std::vector<vivodareze::Error>& errors() const { return errors_; }

 private:
  std::vector<vivodareze::Error> errors_;
};

// The aggregate as an error (AsError with two or more errors).
class AggregateErrorNode : public ErrorNode {
 public:
  explicit AggregateErrorNode(AggregateError aggregate) : aggregate_(std::move(aggregate)) {}
  std::string Text() const override { return aggregate_.Error(); }
  const AggregateError& aggregate() const { return aggregate_; }

 private:
  AggregateError aggregate_;
};

// The innermost cause reports a time-out (temporary failure) itself.
bool IsTimeout(const Error& err);
bool IsTemporary(const Error& err);

// The innermost cause, or one found by peeling library wrappers, is the
// sought error: end of input, ECONNREFUSED, ECONNRESET, a cancelled context,
// a context whose deadline passed.
bool IsEOF(const Error& err);
bool IsConnectionRefused(const Error& err);
bool IsConnectionReset(const Error& err);
bool IsContextCanceled(const Error& err);
bool IsContextDeadlineExpired(const Error& err);

}  // namespace vivodareze::errors
