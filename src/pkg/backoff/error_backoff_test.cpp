/*
 * Checks the delay sequences of ErrorBackoff and the clamping in IncreaseDelay. Most cases run
 * without jitter so that exact delays can be compared; the jittered one checks only bounds.
 */
#include "pkg/backoff/error_backoff.h"

#include <gtest/gtest.h>

namespace vivodareze::backoff {
namespace {

const Error kFailed = New("failed");

TEST(ErrorBackoff, DelayStartsAgainWheneverTheOutcomeTurns) {
  // With factor 2 an unbroken run of outcomes gives 100, 200, 400 ms, and each turn starts again
  // at 100.
  ErrorBackoff b = NewErrorBackoff(milliseconds(100), seconds(5), 2, false);
  struct Step {
    Error outcome;
    Duration want;
  } steps[] = {
      {Error(), milliseconds(100)}, {Error(), milliseconds(200)}, {Error(), milliseconds(400)},
      {kFailed, milliseconds(100)},  // errors begin
      {kFailed, milliseconds(200)},  {kFailed, milliseconds(400)},
      {Error(), milliseconds(100)},  // errors end
      {Error(), milliseconds(200)},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(b.Next(s.outcome), s.want) << "step " << i++;
  }
}

TEST(ErrorBackoff, ResetReturnsMinAndCountsOn) {
  ErrorBackoff b = NewErrorBackoff(milliseconds(100), seconds(5), 2, false);
  (void)b.Next(kFailed);
  (void)b.Next(kFailed);
  EXPECT_EQ(b.Reset(), milliseconds(100));
  // Reset already handed out the first step, so a success continues with the second one, 100 ms
  // times 2.
  EXPECT_EQ(b.Next(Error()), milliseconds(200));

  EXPECT_EQ(b.Reset(), milliseconds(100));
  // Reset also cleared the error count, so this failure restarts the backoff and gives 100 ms
  // again rather than 200.
  EXPECT_EQ(b.Next(kFailed), milliseconds(100));  // errors begin after the reset
}

TEST(ErrorBackoff, GrowthIsHeldAtMaxAndJitterStaysWithinBounds) {
  ErrorBackoff b = NewErrorBackoff(milliseconds(100), seconds(1), 3, false);
  Duration last{};
  // The steps are 100, 300 and 900 ms; the fourth would be 2,700 and is held at one second from
  // then on.
  for (int i = 0; i < 10; ++i) last = b.Next(kFailed);
  EXPECT_EQ(last, seconds(1));

  ErrorBackoff j = NewErrorBackoff(milliseconds(100), seconds(1), 2, true);
  // Jittered delays vary, so many draws are checked against the limits instead of fixed values.
  for (int i = 0; i < 20; ++i) {
    Duration d = j.Next(kFailed);
    EXPECT_GE(d, milliseconds(100));
    EXPECT_LE(d, seconds(1));
  }
}

TEST(IncreaseDelay, Table) {
  struct Case {
    Duration old_delay;
    double factor;
    Duration min, max, want;
  } cases[] = {
      {milliseconds(250), 1.5, milliseconds(250), seconds(15), milliseconds(375)},
      {seconds(12), 1.5, milliseconds(250), seconds(15), seconds(15)},
      {milliseconds(10), 1.5, milliseconds(250), seconds(15), milliseconds(250)},  // raised to min
      {seconds(4), 0.5, seconds(5), seconds(30), seconds(5)},                     // shrinking, held at min
      {seconds(1), 2, seconds(20), seconds(10), seconds(10)},                     // max wins over min
      {Duration(3), 1.5, Duration(0), seconds(1), Duration(4)},                   // truncated to whole ns
  };
  // For example, 12 s times 1.5 is 18 s, lowered to the maximum of 15 s.
  for (const auto& c : cases) {
    EXPECT_EQ(IncreaseDelay(c.old_delay, c.factor, c.min, c.max), c.want) << FormatDuration(c.old_delay);
  }
}

}  // namespace
}  // namespace vivodareze::backoff
