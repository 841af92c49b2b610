/*
 * Runs the retry entry points on a ManualClock and checks how many attempts are made, how long the
 * pauses last and which error comes out. Where a pause has to pass, the retry runs on its own
 * thread through std::async: the test waits for the pause's timer, then advances the clock or
 * cancels, which releases the retry. Tests in which the retry ends without a pause call it
 * directly.
 */
#include "pkg/retry/retry.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/testing/end_on_return.h"

namespace vivodareze::retry {
namespace {

// An operation that fails until a given attempt and records when each attempt
// started on the clock.
class FlakyOp {
 public:
  FlakyOp(Clock& clock, int succeed_at) : clock_(clock), succeed_at_(succeed_at) {}

  Result<void> operator()() {
    std::lock_guard lock(mu_);
    starts_.push_back(clock_.Now());
    int n = static_cast<int>(starts_.size());
    // Attempts count from 1, so a succeed_at of 0 matches none of them and the operation keeps
    // failing.
    if (n == succeed_at_) return Ok();
    return Failure(Errorf("attempt {} failed", n));
  }
  std::vector<Time> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  Clock& clock_;
  int succeed_at_;
  std::mutex mu_;
  std::vector<Time> starts_;
};

// Lets a retry running on another thread pass its pauses on the manual clock.
// `base` is the number of timers pending apart from the pause (deadlines).
void PassExactPauses(ManualClock& clock, size_t base, const std::vector<Duration>& pauses) {
  for (Duration p : pauses) {
    // One timer above the base means that the attempt is over and the pause has begun; advancing
    // earlier would move the clock before the pause's timer is set.
    ASSERT_TRUE(clock.AwaitTimers(base + 1));
    // Stops one nanosecond short of the pause, where its timer must still be pending, and only
    // then steps over the end.
    clock.Advance(p - Duration(1));
    ASSERT_EQ(clock.PendingTimers(), base + 1) << "pause shorter than " << FormatDuration(p);
    clock.Advance(Duration(1));
  }
}

// Passes one pause of unknown length and answers its length.
Duration MeasurePause(ManualClock& clock) {
  // Works only while the pause is the one timer on the clock, since the earliest due time is taken
  // as its end. A context with a deadline would add another.
  EXPECT_TRUE(clock.AwaitTimers(1));
  auto due = clock.NextTimerDue();
  if (!due) return Duration::zero();  // no pause came: the check above failed
  Duration pause = *due - clock.Now();
  clock.Advance(pause);
  return pause;
}

TEST(Retry, FirstPausesFallInTheirRandomRanges) {
  for (int run = 0; run < 5; ++run) {
    ManualClock clock;
    FlakyOp op(clock, 3);
    auto result = std::async(std::launch::async, [&] { return Retry(std::ref(op), minutes(1), clock); });
    // If an assertion returns early, the future's destructor would block on a retry still in its
    // pause. Advancing by the whole time-out ends that pause and uses up the time for another.
    runtime::testing::EndOnReturn end_retry{result, [&] { clock.Advance(minutes(1)); }};
    Duration first = MeasurePause(clock);
    Duration second = MeasurePause(clock);
    // Bounded in real time: a retry that went into a third pause would otherwise keep get blocked,
    // as nobody moves the clock any more.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(result.get());
    EXPECT_EQ(op.starts().size(), 3u);
    // I(1) = 500 ms -> [250 ms, 750 ms]; I(2) = 750 ms -> [375 ms, 1125 ms].
    EXPECT_GE(first, milliseconds(250));
    EXPECT_LE(first, milliseconds(750) + Duration(1));
    EXPECT_GE(second, milliseconds(375));
    EXPECT_LE(second, milliseconds(1125) + Duration(1));
  }
}

TEST(Retry, PausesGrowToAThirdOfTheTimeOutAndStopAfterIt) {
  ManualClock clock;
  Time start = clock.Now();
  FlakyOp op(clock, 0);  // never succeeds
  auto result = std::async(std::launch::async, [&] {
    // The replaced source is thread-local, so it has to be set inside the task; set on the test's
    // thread it would not reach this retry. At 0.0 each pause is the lowest of its range, half its
    // interval.
    ScopedRandomForTesting lowest([] { return 0.0; });
    return Retry(std::ref(op), seconds(1), clock);
  });
  runtime::testing::EndOnReturn end_retry{result, [&] { clock.Advance(seconds(1)); }};
  // Longest interval 333.33 ms: pauses 250 ms, then half of 333.33 ms each.
  const Duration third = Duration(333'333'333 / 2);
  // The cap leaves the first interval at 500 ms, half of which is 250 ms. Growth by 1.5 would give
  // 750 ms, so the cap of 333.33 ms holds from the second pause on.
  ASSERT_NO_FATAL_FAILURE(PassExactPauses(clock, 0, {milliseconds(250), third, third, third, third, third}));
  auto r = result.get();
  ASSERT_FALSE(r);
  // The 7th attempt began 1.083 s in: over the 1 s limit, so no further pause.
  EXPECT_EQ(r.error().Text(), "attempt 7 failed");
  auto starts = op.starts();
  // The sixth pause starts at 916.67 ms, within the limit, and is served in full though it ends
  // beyond it: without a context, the time already gone decides, not the length of the pause to
  // come.
  ASSERT_EQ(starts.size(), 7u);
  EXPECT_EQ(starts[1] - start, milliseconds(250));
  EXPECT_EQ(starts[6] - start, milliseconds(250) + 5 * third);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Retry, PermanentErrorEndsAtOnceAndKeepsTheInnerErrorAsCause) {
  const Error inner = New("bad request");
  struct Case {
    const char* name;
    Error returned;
  } cases[] = {
      {"bare", Permanent(inner)},
      {"under a stack wrapper", WithStack(Permanent(inner))},
      {"under a message", WithMessage(WithStack(Permanent(inner)), "calling master")},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    int attempts = 0;
    auto r = Retry(
        [&]() -> Result<void> {
          ++attempts;
          return Failure(c.returned);
        },
        minutes(1), clock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(attempts, 1) << c.name;
    // The text "calling master" is gone in the third case, because FinalError puts its message on
    // the error inside the mark and drops the wrappers around it.
    EXPECT_EQ(r.error().Text(), "permanent error: bad request") << c.name;
    EXPECT_EQ(r.error().node()->Cause(), inner) << c.name;
    EXPECT_EQ(Cause(r.error()), inner) << c.name;
  }
}

TEST(Retry, PermanentMarkKeepsTextAndIsFoundAlongTheCauseChain) {
  const Error inner = New("x");
  EXPECT_EQ(Permanent(inner).Text(), "x");
  EXPECT_EQ(Cause(Permanent(inner)), inner);
  // Marking no error gives no error, so a success does not turn into a failure by being passed
  // through Permanent.
  EXPECT_FALSE(Permanent(Error()));
  EXPECT_EQ(GetCausePermanentError(Wrap(Permanent(inner), "outer")), inner);
  const Error plain = Wrap(inner, "outer");
  // Without a mark the error comes back with its wrapper, not reduced to its innermost cause.
  EXPECT_EQ(GetCausePermanentError(plain), plain);
  EXPECT_FALSE(GetCausePermanentError(Error()));
}

// The deadline of each attempt's context, seen from the moment it started.
Duration AttemptBudget(const Context& ctx, Duration timeout, std::initializer_list<int> min_attempts) {
  // Stays at -1 if the operation is not called, which matches none of the expected budgets.
  Duration budget{-1};
  auto r = RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        // The manual clock stands still during the call, so the time left is exactly the time-out
        // of the attempt.
        budget = attempt.clock().Until(*attempt.Deadline());
        return Ok();
      },
      timeout, min_attempts);
  EXPECT_TRUE(r);
  return budget;
}

TEST(RetryWithContext, AttemptTimeOutIsTheTimeOutCutToTheDeadlineOverTheDivider) {
  ManualClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(10));
  // 60 s is cut to the 10 s left on ctx and halved by the default divider, giving 5 s. A single
  // value replaces the divider, so {4} gives 2.5 s, while two values, as in {1, 1}, count like
  // none.
  EXPECT_EQ(AttemptBudget(ctx, seconds(60), {}), seconds(5));
  EXPECT_EQ(AttemptBudget(ctx, seconds(60), {1}), seconds(10));
  EXPECT_EQ(AttemptBudget(ctx, seconds(60), {1, 1}), seconds(5));
  EXPECT_EQ(AttemptBudget(ctx, seconds(60), {4}), milliseconds(2500));
  EXPECT_EQ(AttemptBudget(ctx, seconds(4), {}), seconds(2));  // the deadline is farther than the time-out
  EXPECT_EQ(AttemptBudget(root, seconds(60), {}), seconds(30));
  // Each attempt released its own timer when it returned, so the deadline of ctx is the last one
  // to go.
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RetryWithContext, StopsWithTheLastErrorWhenTheDeadlineIsNearerThanThePause) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), milliseconds(400));
  // The middle of 250 ms to 750 ms is 500 ms, more than the 400 ms left, so Next answers none and
  // the operation's error comes back at once, not the deadline's error after a wait.
  ScopedRandomForTesting middle([] { return 0.5; });  // first pause: 500 ms
  int attempts = 0;
  const Error failed = New("unavailable");
  auto r = RetryWithContext(
      ctx,
      [&](const Context&) -> Result<void> {
        ++attempts;
        return Failure(failed);
      },
      minutes(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(r.error().Text(), "unavailable");  // stack wrappers keep text and cause
  EXPECT_EQ(Cause(r.error()), failed);
  cancel();
}

TEST(RetryWithContext, PassedDeadlineMakesOneAttemptUnderAnExpiredContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), seconds(1));
  // The time left is now 1 s - 2 s = -1 s, and half of it, -0.5 s, is the attempt's time-out. The
  // attempt is made all the same; Next then refuses a pause because the time-out is not positive.
  clock.Advance(seconds(2));
  int attempts = 0;
  auto r = RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        ++attempts;
        return Failure(attempt.Err());
      },
      minutes(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  cancel();
}

TEST(RetryWithContext, ContextEndingDuringAPauseEndsWithItsError) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto result = std::async(std::launch::async, [&] {
    return RetryWithContext(ctx, [](const Context&) -> Result<void> { return Failure(New("down")); }, minutes(1));
  });
  runtime::testing::EndOnReturn end_retry{result, cancel};
  // The attempt's own deadline (30 s) is a timer too: wait for the pause's (at most 750 ms).
  auto limit = std::chrono::steady_clock::now() + seconds(20);
  for (;;) {
    auto due = clock.NextTimerDue();
    if (due && *due - clock.Now() <= milliseconds(750) + Duration(1)) break;
    // Measured in real time, as the manual clock stands still: if no pause comes, the test fails
    // after 20 s instead of polling on.
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(microseconds(200));
  }
  cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  // A pause cut short answers the context's error, which replaces the "down" of the attempt before
  // it.
  EXPECT_EQ(Cause(r.error()), ErrCanceled);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RetryWithContext, PermanentErrorOfAnAttemptEndsTheRetry) {
  ManualClock clock;
  const Error inner = New("forbidden");
  int attempts = 0;
  auto r = RetryWithContext(
      Context::Background(clock),
      [&](const Context&) -> Result<void> {
        ++attempts;
        // RetryWithContext adds a stack wrapper to the attempt's error before the loop looks at
        // it, so the mark has to be found beneath that wrapper.
        return Failure(Permanent(inner));
      },
      minutes(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(r.error().Text(), "permanent error: forbidden");
  EXPECT_EQ(Cause(r.error()), inner);
}

TEST(WithTimeoutContext, WithoutDeadlineRunsOnceAndReturnsTheResultUnchanged) {
  ManualClock clock;
  const Error failed = New("down");
  int attempts = 0;
  auto r = WithTimeoutContext(Context::Background(clock), [&](const Context&) -> Result<void> {
    ++attempts;
    return Failure(failed);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  // Compares the error itself, not its text: with no deadline the operation's result is handed
  // back directly, without the stack wrapper that RetryWithContext adds.
  EXPECT_EQ(r.error(), failed);
}

TEST(WithTimeoutContext, RetriesUnderTheContextItselfUntilItsDeadline) {
  ManualClock clock;
  Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), seconds(1));
  std::vector<Error> returned;
  std::mutex mu;
  auto result = std::async(std::launch::async, [&] {
    ScopedRandomForTesting lowest([] { return 0.0; });
    return WithTimeoutContext(ctx, [&](const Context& attempt) -> Result<void> {
      // The same Done event shows that no child context was made, so here a single attempt has no
      // time-out of its own.
      EXPECT_EQ(attempt.Done(), ctx.Done());
      std::lock_guard lock(mu);
      returned.push_back(Errorf("attempt {} failed at {}", returned.size() + 1,
                                FormatDuration(attempt.clock().Since(start))));
      return Failure(returned.back());
    });
  });
  // Pauses 250 ms, then 166.67 ms; at 916.67 ms the deadline is nearer than the next pause.
  const Duration third = Duration(333'333'333 / 2);
  runtime::testing::EndOnReturn end_retry{result, cancel};
  // The base of 1 is the deadline timer of ctx, which stays pending beside each pause.
  ASSERT_NO_FATAL_FAILURE(PassExactPauses(clock, 1, {milliseconds(250), third, third, third, third}));
  auto r = result.get();
  ASSERT_FALSE(r);
  std::lock_guard lock(mu);
  // Five pauses make six attempts. The sixth starts 83.33 ms before the deadline, too near for
  // another 166.67 ms, so the retry ends there; Retry without a context takes that pause and makes
  // a seventh.
  ASSERT_EQ(returned.size(), 6u);
  EXPECT_EQ(r.error(), returned.back());  // no wrapper
  cancel();
}

}  // namespace
}  // namespace vivodareze::retry
