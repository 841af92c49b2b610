/*
 * Checks how contexts end, what they inherit and when their state is freed. Deadline tests step a
 * ManualClock, so time passes only through Advance and PendingTimers shows whether a timer was
 * left behind. Lifetime tests watch a weak pointer to the cancellation state, which expires only
 * once the context copies and the parent's list have all let go. The CancelScope tests cover who
 * holds the duty to cancel after a move, an assignment or a release.
 */
#include "platform/runtime/context.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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
  // The grandchild is a value node without a state of its own, so this waits on the child's event.
  // The join below returns only if cancelling the parent reached that event.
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
  // The parent has already ended, so the child takes over its error and no timer is armed; the
  // hour plays no part.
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
  // This makes 9 + 1 = 10 seconds, exactly the deadline. The inner context ends through its
  // parent, which also stops its own 60-second timer, hence the zero count below.
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().node()->Timeout());
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Covers both ways a timer goes away: Cancel stops it, and so does the state's destructor. In the
// second block the root has no cancellation state to register the child with, so dropping the pair
// destroys the state.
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
  // The delay comes out as minus one second, and the context must end without any Advance.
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
  // Lookup goes from a node towards the root, so a value added further down is invisible here.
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
  // Errors compare by node, so these checks prove that the very same cause reached both contexts,
  // not just an equal text.
  EXPECT_EQ(ctx.Err(), cause);
  EXPECT_EQ(child.Err(), cause);
}

// What a child holds alive: its cancellation state, which its parent keeps
// registered until the child is cancelled.
std::weak_ptr<Context::Node::CancelState> StateOf(const Context& ctx) { return ctx.node()->cancel; }

TEST(Context, CancelledChildrenAreForgotten) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::weak_ptr<Context::Node::CancelState>> states;
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = WithTimeout(parent, std::chrono::hours(1));
    states.push_back(StateOf(c));
    // Takes the state off the parent's list; the end of the iteration then drops the context, the
    // last owner. Without this call all 1000 states would stay registered.
    cc();
  }
  for (const auto& s : states) ASSERT_TRUE(s.expired());

  // A child whose cancel is dropped uncalled stays registered until the
  // parent ends: the leak that CancelScope prevents.
  std::weak_ptr<Context::Node::CancelState> forgotten;
  {
    auto [c, cc] = WithCancel(parent);
    forgotten = StateOf(c);
  }
  EXPECT_FALSE(forgotten.expired());
  // The parent moves its list into a local one, which is freed when the call returns, and the
  // child's state with it.
  cancel();
  EXPECT_TRUE(forgotten.expired());
}

TEST(CancelScope, EndsTheChildWhenTheScopeEnds) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::optional<Context> kept;
  std::weak_ptr<Context::Node::CancelState> state;
  {
    CancelScope child(WithCancel(parent));
    const Context& as_context = child;  // passes wherever a Context is taken
    kept = as_context;
    state = StateOf(child.ctx());
    EXPECT_FALSE(kept->IsDone());
  }
  EXPECT_EQ(kept->Err(), ErrCanceled);
  EXPECT_FALSE(parent.IsDone());
  // The copy in kept owns the state too, so it must go first; after that only a leftover entry in
  // the parent's list could keep the state alive.
  kept.reset();
  EXPECT_TRUE(state.expired()) << "the parent still holds the child";
  cancel();
}

TEST(CancelScope, MovesAndReleases) {
  Context bg = Context::Background();
  // A moved-from scope cancels nothing; the scope it moved to does.
  std::optional<Context> moved;
  {
    CancelScope outer(WithCancel(bg));
    Context first = outer.ctx();
    {
      CancelScope inner(WithCancel(bg));
      moved = inner.ctx();
      // Assignment cancels the child outer held, then takes over inner's. The inner scope is left
      // with an empty cancel function, so its end below does nothing.
      outer = std::move(inner);
      EXPECT_TRUE(first.IsDone()) << "a scope assigned over ends the child it held";
    }
    EXPECT_FALSE(moved->IsDone());
  }
  EXPECT_TRUE(moved->IsDone());

  // Release hands the cancel on: the scope's end leaves the child running.
  CancelFunc handed;
  std::optional<Context> released;
  {
    CancelScope scope(WithCancel(bg));
    // This copy keeps the state alive after the scope ends. The handed-on function holds it only
    // weakly and would otherwise find nothing to cancel.
    released = scope.ctx();
    handed = scope.Release();
  }
  EXPECT_FALSE(released->IsDone());
  handed();
  EXPECT_TRUE(released->IsDone());

  // Cancel ends it before the scope does; a deadline still applies.
  ManualClock clock;
  CancelScope timed(WithTimeout(Context::Background(clock), std::chrono::seconds(5)));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(timed.ctx().Err(), ErrDeadlineExceeded);
  CancelScope early(WithCancel(bg));
  early.Cancel();
  EXPECT_EQ(early.ctx().Err(), ErrCanceled);
}

}  // namespace
}  // namespace vivodareze
