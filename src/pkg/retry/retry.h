// Repeating an operation with exponential back-off.
//
// A retry ends when the operation succeeds, an overall time-out runs out, the
// context ends, or the operation reports an error marked permanent. Pauses
// start around 500 ms and grow by 1.5 up to a third of the time-out, each
// drawn at random within +-50 % of its interval.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/backoffkit/backoff.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::retry {

// An operation run under a context.
using Func = std::function<Result<void>(const Context& ctx)>;

// Marks an error as permanent: a retry loop that meets it ends at once. Its
// text is the wrapped error's text; its cause is the wrapped error.
class PermanentError : public ErrorNode {
 public:
  explicit PermanentError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  Error Cause() const override { return err_; }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// err wrapped as permanent.
Error Permanent(Error err);

// The error wrapped by the first permanent mark along err's cause chain; err
// itself when there is none.
Error GetCausePermanentError(const Error& err);

// Runs op until it succeeds, fails permanently ("permanent error: <inner>",
// cause: the inner error) or timeout has passed (the last error). Pauses are
// timed on clock.
Result<void> Retry(const std::function<Result<void>()>& op, Duration timeout, Clock& clock = RealClock());

// As Retry, timed on ctx's clock, but a pause also ends when ctx ends (the
// answer is then ctx's error): a stopped caller does not wait out a back-off.
Result<void> Retry(const Context& ctx, const std::function<Result<void>()>& op, Duration timeout);

// Runs op until it succeeds, fails permanently, timeout (cut to ctx's
// deadline) has passed, or ctx ends. Each attempt runs under a child of ctx
// that ends after timeout / divider, the divider being the one value of
// min_attempts when exactly one is given, else 2.
Result<void> RetryWithContext(const Context& ctx, const Func& op, Duration timeout,
                              std::initializer_list<int> min_attempts = {});

// The pauses of one retry, for a caller that waits for them in its own way
// (a timer instead of a thread). Bound to a context, Next also answers none
// when the context has ended or its deadline is nearer than the next pause.
class Pauses {
 public:
  // ctx, when given, must outlive the pauses.
  Pauses(Duration timeout, Clock& clock, const Context* ctx = nullptr);
  // The next pause; none when the retry should end with its last error.
  std::optional<Duration> Next();

 private:
  Duration timeout_;
  backoffkit::ExponentialBackOff backoff_;
  const Context* ctx_;
};

// What a retry answers for an attempt's error: none when it should go on
// (after a pause), else its end: "permanent error: <inner>" (cause: the
// inner error) for an error marked permanent.
std::optional<Error> FinalError(const Error& err);

// Without a deadline on ctx: runs op once. Otherwise retries op (under ctx
// itself) until ctx's deadline.
Result<void> WithTimeoutContext(const Context& ctx, const Func& op);

// Replaces the random source of the pauses on this thread while it lives.
class ScopedRandomForTesting {
 public:
  explicit ScopedRandomForTesting(backoffkit::RandomSource random);
  ~ScopedRandomForTesting();
  ScopedRandomForTesting(const ScopedRandomForTesting&) = delete;
  ScopedRandomForTesting& operator=(const ScopedRandomForTesting&) = delete;

 private:
  backoffkit::RandomSource random_;
  const backoffkit::RandomSource* previous_;
};

}  // namespace vivodareze::retry
