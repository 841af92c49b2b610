/*
 * Drives graceContext with a manual clock, so that the end of the grace period can be checked to
 * the second. It covers a run that ends later, a run that had ended before, and an object dropped
 * while its run goes on.
 */
#include "services/syncmaster/grace_context.h"

#include <gtest/gtest.h>

#include <optional>

namespace vivodareze::services::syncmaster {
namespace {

TEST(GraceContextTest, EndsOnlyTheGraceAfterTheRunEndedOrWhenDropped) {
  ManualClock clock;
  CancelScope run(WithCancel(Context::Background(clock)));
  graceContext detached(run.ctx(), seconds(10));
  clock.Advance(seconds(3600));
  EXPECT_FALSE(detached.ctx().IsDone()) << "a running run gives no deadline";

  // The ten seconds count from here: nine are not enough, the tenth ends the context.
  run.Cancel();
  EXPECT_FALSE(detached.ctx().IsDone());
  clock.Advance(seconds(9));
  EXPECT_FALSE(detached.ctx().IsDone());
  clock.Advance(seconds(1));
  EXPECT_TRUE(detached.ctx().IsDone());

  // A run that had ended before.
  graceContext late(run.ctx(), seconds(2));
  EXPECT_FALSE(late.ctx().IsDone());
  clock.Advance(seconds(2));
  EXPECT_TRUE(late.ctx().IsDone());

  // Dropped first: its context ends and no timer is left behind.
  CancelScope other(WithCancel(Context::Background(clock)));
  std::optional<Context> kept;
  {
    graceContext dropped(other.ctx(), seconds(5));
    // The copy outlives the object, so its state can still be read after the destructor has run.
    kept = dropped.ctx();
  }
  EXPECT_TRUE(kept->IsDone());
  // The dropped object has unsubscribed, so ending its run must not start a grace timer.
  other.Cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
