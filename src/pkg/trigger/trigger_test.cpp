#include "pkg/trigger/trigger.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vivodareze::trigger {
namespace {

TEST(Trigger, FreshTriggerHandsOutOneUnsignalledEvent) {
  Trigger t;
  Event a = t.Done();
  Event b = t.Done();
  EXPECT_FALSE(a.Fired());
  EXPECT_TRUE(a == b);
}

TEST(Trigger, WakeUpsCollapseIntoOne) {
  Trigger t;
  t.Fire();
  t.Fire();
  t.Fire();
  EXPECT_TRUE(t.Done().Fired());
  Event next = t.Done();
  EXPECT_FALSE(next.Fired());
}

TEST(Trigger, WakeUpDuringWaitWakesAndLeavesOneExtraPass) {
  Trigger t;
  Event held = t.Done();
  std::thread waiter([held] { held.Wait(); });
  t.Fire();
  waiter.join();
  EXPECT_TRUE(held.Fired());
  // The wake-up stays pending: the loop makes one extra pass, then sleeps.
  EXPECT_TRUE(t.Done().Fired());
  EXPECT_FALSE(t.Done().Fired());
}

TEST(Trigger, EventFiredByItsHolderIsNotHandedOutAgain) {
  Trigger t;
  t.Done().Fire();
  EXPECT_FALSE(t.Done().Fired());
}

TEST(Trigger, UsableAsPlainCallback) {
  Trigger t;
  std::function<void()> by_ref = std::ref(t);
  by_ref();
  EXPECT_TRUE(t.Done().Fired());
  std::function<void()> bound = t.Callback();
  bound();
  EXPECT_TRUE(t.Done().Fired());
  EXPECT_FALSE(t.Done().Fired());
}

TEST(Trigger, NoWakeUpIsLostUnderConcurrentFiring) {
  // Every round: a waiter takes the event, a firer fires; the waiter must wake
  // either through the held event or through the pending wake-up.
  Trigger t;
  for (int round = 0; round < 300; ++round) {
    std::thread firer([&] { t.Fire(); });
    Event e = t.Done();
    firer.join();
    if (!e.Fired()) e = t.Done();
    ASSERT_TRUE(e.Fired()) << "round " << round;
    // Drain a wake-up that may still be pending so that rounds are independent.
    (void)t.Done();
    (void)t.Done();
  }
}

struct Embedding {
  Trigger trigger;
  TriggerGroup group;
  Condition condition;
};

TEST(TriggerGroup, FiresMembersAndRemoveStopsOnlyThatMember) {
  Embedding e;  // all three work as members without constructor arguments
  auto a = e.group.Add();
  auto b = e.group.Add();
  e.group.Remove(std::make_shared<Trigger>());  // not a member: nothing changes
  e.group.Fire();
  EXPECT_TRUE(a->Done().Fired());
  EXPECT_TRUE(b->Done().Fired());

  e.group.Remove(a);
  e.group.Remove(a);  // twice is harmless
  e.group.Trigger();
  EXPECT_FALSE(a->Done().Fired());
  EXPECT_TRUE(b->Done().Fired());
  // The removed member still works for its holder.
  a->Fire();
  EXPECT_TRUE(a->Done().Fired());
}

TEST(Condition, SetReleasesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Condition c;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { c.Wait(); });
  c.Set();
  for (auto& w : waiters) w.join();
  c.Set();  // twice is harmless
  c.Wait();
}

}  // namespace
}  // namespace vivodareze::trigger
