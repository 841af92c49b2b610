/*
 * Pins both back-offs to exact durations by replacing chance with constant random values and real
 * time with a manual clock. The Backoff cases cover the formula, its limits and the attempt
 * counter; the ExponentialBackOff cases cover interval growth and the stop after the elapsed
 * limit.
 */
#include "platform/backoffkit/backoff.h"

#include <gtest/gtest.h>

namespace vivodareze::backoffkit {
namespace {

TEST(Backoff, DelayForAttemptTable) {
  struct Case {
    Backoff b;
    // Attempts count from 0, so 100 ms at factor 2 gives 100 * 2^3 = 800 ms for attempt 3, and
    // attempt 6 would give 6.4 s without the 5 s maximum.
    double attempt;
    Duration want;
  } cases[] = {
      {Backoff(milliseconds(100), seconds(5), 2, false), 0, milliseconds(100)},
      {Backoff(milliseconds(100), seconds(5), 2, false), 3, milliseconds(800)},
      {Backoff(milliseconds(100), seconds(5), 2, false), 6, seconds(5)},  // held at max
      {Backoff({}, {}, 0, false), 0, milliseconds(100)},                   // defaults: 100 ms, 10 s, 2
      {Backoff({}, {}, 0, false), 4, milliseconds(1600)},
      {Backoff({}, {}, 0, false), 20, seconds(10)},
      {Backoff(seconds(7), seconds(7), 2, false), 0, seconds(7)},  // min >= max: max
      {Backoff(seconds(9), seconds(3), 2, false), 5, seconds(3)},
      {Backoff(milliseconds(100), hours(1000000), 2, false), 200, hours(1000000)},  // beyond 64 bits: max
      {Backoff(milliseconds(250), seconds(15), 1.5, false), 1, milliseconds(375)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b.ForAttempt(c.attempt), c.want) << "attempt " << c.attempt;
  }
}

TEST(Backoff, JitterDrawsBetweenMinAndTheGrownDelay) {
  Backoff b(milliseconds(100), seconds(10), 2, true);
  // A draw of 0 gives the minimum however far the delay has grown.
  b.Random = [] { return 0.0; };
  EXPECT_EQ(b.ForAttempt(3), milliseconds(100));
  b.Random = [] { return 0.5; };
  EXPECT_EQ(b.ForAttempt(3), milliseconds(450));  // 100 + 0.5 * (800 - 100)
}

TEST(Backoff, NextAdvancesAndCopiesKeepTheCounter) {
  Backoff b(milliseconds(10), seconds(1), 2, false);
  EXPECT_EQ(b.Next(), milliseconds(10));
  EXPECT_EQ(b.Next(), milliseconds(20));
  // The copy starts with the counter at 2, hence 10 * 2^2 = 40 ms, and has its own counter from
  // then on.
  Backoff copy = b;
  EXPECT_EQ(copy.Next(), milliseconds(40));
  b.Reset();
  EXPECT_EQ(b.Next(), milliseconds(10));
}

TEST(ExponentialBackOff, IntervalsGrowToTheCapAndPausesSpanTheRandomRange) {
  ManualClock clock;
  ExponentialBackOffSettings s{milliseconds(500), 0.5, 1.5, seconds(1), {}};
  ExponentialBackOff low(s, clock, [] { return 0.0; });
  // I: 500, 750, then 1000 (750 >= 1000/1.5), capped.
  EXPECT_EQ(low.NextBackOff(), milliseconds(250));
  // A draw of 0 gives the low end, half of each interval here: 750 ms yields 375 ms and the capped
  // 1000 ms yields 500 ms twice.
  EXPECT_EQ(low.NextBackOff(), milliseconds(375));
  EXPECT_EQ(low.NextBackOff(), milliseconds(500));
  EXPECT_EQ(low.NextBackOff(), milliseconds(500));
  // DefaultRandom stays below 1.0; the value is used here to reach the exact upper end, 250 ms +
  // (500 ms + 1 ns).
  ExponentialBackOff high(s, clock, [] { return 1.0; });
  EXPECT_EQ(high.NextBackOff(), milliseconds(750) + Duration(1));
}

TEST(ExponentialBackOff, StopsOnceElapsedExceedsTheLimit) {
  ManualClock clock;
  ExponentialBackOff b({milliseconds(500), 0.5, 1.5, seconds(1), seconds(3)}, clock, [] { return 0.5; });
  clock.Advance(seconds(3));
  EXPECT_TRUE(b.NextBackOff());  // exactly at the limit: not over it
  clock.Advance(Duration(1));
  EXPECT_FALSE(b.NextBackOff());
  // The clock stays where it is: Reset moves the start time up to it, so the elapsed time is zero
  // again.
  b.Reset();
  EXPECT_TRUE(b.NextBackOff());
}

}  // namespace
}  // namespace vivodareze::backoffkit
