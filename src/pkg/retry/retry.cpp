#include "pkg/retry/retry.h"

#include <optional>

#include "pkg/trigger/wait.h"
#include "platform/runtime/event.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::retry {
namespace {

// The pauses' random source of this thread when a test replaced it. A plain
// pointer: a thread-local with a destructor is registered with the C library
// on first use, and the leak checker reports that registration for every
// thread still alive at the process's end (the shared executor's idle ones).
thread_local const backoffkit::RandomSource* t_random = nullptr;

const PermanentError* FindPermanent(const Error& err) {
  for (Error e = err; e; e = e.node()->Cause()) {
    if (auto* p = dynamic_cast<const PermanentError*>(e.node())) return p;
  }
  return nullptr;
}

// The loop all entry points share. attempt runs the operation once; pause
// waits and answers an error when the wait was cut short.
Result<void> Loop(const std::function<Error()>& attempt, Pauses& pacer, const std::function<Error(Duration)>& pause) {
  for (;;) {
    Error err = attempt();
    if (!err) return Ok();
    if (std::optional<Error> final = FinalError(err)) return Failure(*final);
    std::optional<Duration> d = pacer.Next();
    if (!d) return Failure(err);
    if (Error cut = pause(*d)) return Failure(cut);
  }
}

std::function<Error(Duration)> PauseUnder(const Context& ctx) {
  return [&ctx](Duration d) {
    if (trigger::WaitWithContext(ctx, d) == trigger::Action::ContextDone) return ctx.Err();
    return Error();
  };
}

}  // namespace

Pauses::Pauses(Duration timeout, Clock& clock, const Context* ctx)
    : timeout_(timeout),
      backoff_({.initial_interval = milliseconds(500),
                .randomization_factor = 0.5,
                .multiplier = 1.5,
                .max_interval = timeout / 3,
                .max_elapsed_time = timeout},
               clock, t_random != nullptr ? *t_random : backoffkit::RandomSource{}),
      ctx_(ctx) {}

std::optional<Duration> Pauses::Next() {
  // A time-out of zero or less leaves room for the first attempt only (the
  // back-off would read zero as "no limit").
  if (timeout_ <= Duration::zero()) return std::nullopt;
  if (ctx_ && ctx_->IsDone()) return std::nullopt;
  std::optional<Duration> pause = backoff_.NextBackOff();
  if (!pause) return std::nullopt;
  if (ctx_) {
    if (auto deadline = ctx_->Deadline(); deadline && ctx_->clock().Until(*deadline) < *pause) return std::nullopt;
  }
  return pause;
}

std::optional<Error> FinalError(const Error& err) {
  if (const PermanentError* p = FindPermanent(err)) return WithMessage(p->Err(), "permanent error");
  return std::nullopt;
}

Error Permanent(Error err) {
  if (!err) return err;
  return MakeError<PermanentError>(std::move(err));
}

Error GetCausePermanentError(const Error& err) {
  if (const PermanentError* p = FindPermanent(err)) return p->Err();
  return err;
}

Result<void> Retry(const std::function<Result<void>()>& op, Duration timeout, Clock& clock) {
  Pauses pacer(timeout, clock, nullptr);
  return Loop([&op] { return ErrorOf(op()); }, pacer,
              [&clock](Duration d) {
                Timer timer(clock, d);
                EventCase expired(timer.Expired());
                (void)ParkAny({&expired});
                return Error();
              });
}

Result<void> Retry(const Context& ctx, const std::function<Result<void>()>& op, Duration timeout) {
  Pauses pacer(timeout, ctx.clock(), nullptr);
  return Loop([&op] { return ErrorOf(op()); }, pacer, PauseUnder(ctx));
}

Result<void> RetryWithContext(const Context& ctx, const Func& op, Duration timeout,
                              std::initializer_list<int> min_attempts) {
  if (auto deadline = ctx.Deadline()) {
    Duration left = ctx.clock().Until(*deadline);
    if (left < timeout) timeout = left;
  }
  int divider = min_attempts.size() == 1 ? *min_attempts.begin() : 2;
  if (divider < 1) divider = 1;
  Duration per_attempt = timeout / divider;

  Pauses pacer(timeout, ctx.clock(), &ctx);
  auto attempt = [&] {
    auto [attempt_ctx, cancel] = WithTimeout(ctx, per_attempt);
    Defer release([&cancel] { cancel(); });
    return WithStack(ErrorOf(op(attempt_ctx)));
  };
  Result<void> r = Loop(attempt, pacer, PauseUnder(ctx));
  if (!r) return Failure(WithStack(r.error()));
  return r;
}

Result<void> WithTimeoutContext(const Context& ctx, const Func& op) {
  std::optional<Time> deadline = ctx.Deadline();
  if (!deadline) return op(ctx);
  Pauses pacer(ctx.clock().Until(*deadline), ctx.clock(), &ctx);
  return Loop([&] { return ErrorOf(op(ctx)); }, pacer, PauseUnder(ctx));
}

ScopedRandomForTesting::ScopedRandomForTesting(backoffkit::RandomSource random)
    : random_(std::move(random)), previous_(t_random) {
  t_random = &random_;
}

ScopedRandomForTesting::~ScopedRandomForTesting() { t_random = previous_; }

}  // namespace vivodareze::retry
