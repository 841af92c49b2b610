#include "platform/runtime/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

const ContextKey<std::string> kUser("user");
const ContextKey<int> kCount("count");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelPropagatesToChildrenAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  Context grandchild = WithValue(child, kCount, 3);
  std::thread waiter([&] { grandchild.Done().Wait(); });
  cancel();
  waiter.join();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  child_cancel();  // harmless afterwards
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  cancel();
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, child_cancel] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(10));
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(10));
  // A later deadline under it keeps the earlier one.
  auto [inner, inner_cancel] = WithTimeout(ctx, seconds(60));
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline());
  clock.Advance(seconds(9));
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().node()->Timeout());
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, CancelOrDropReleasesTheDeadlineTimer) {
  ManualClock clock;
  Context root = Context::Background(clock);
  {
    auto [ctx, cancel] = WithTimeout(root, seconds(10));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    cancel();
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  { auto cc = WithTimeout(root, seconds(10)); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(clock), clock.Now() - seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ValuesAreTypedAndInherited) {
  Context c = WithValue(Context::Background(), kUser, std::string("alice"));
  auto [child, cancel] = WithCancel(c);
  Context both = WithValue(child, kCount, 5);
  ASSERT_NE(both.Value(kUser), nullptr);
  EXPECT_EQ(*both.Value(kUser), "alice");
  EXPECT_EQ(*both.Value(kCount), 5);
  EXPECT_EQ(c.Value(kCount), nullptr);
  // Shadowing: the nearest value wins.
  Context shadow = WithValue(both, kUser, std::string("bob"));
  EXPECT_EQ(*shadow.Value(kUser), "bob");
  cancel();
}

TEST(Context, CancelWithCause) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cc] = WithCancel(ctx);
  Error cause = New("context canceled caused by signal 2 (interrupt)");
  cancel.WithCause(cause);
  EXPECT_EQ(ctx.Err(), cause);
  EXPECT_EQ(child.Err(), cause);
}

TEST(Context, ManyChildrenAreForgottenWhenCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = WithCancel(parent);
    cc();
  }
  // Nothing to observe directly but the absence of leaks under ASan.
  cancel();
}

}  // namespace
}  // namespace vivodareze
