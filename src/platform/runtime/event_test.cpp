#include "platform/runtime/event.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

TEST(Event, FiresOnceAndWakesEveryWaiter) {
  Event e;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([e] { e.Wait(); });
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(e.Fired());
  EXPECT_FALSE(Event::Never().Fired());
  EXPECT_FALSE(Event::Never().Fire());
}

// A waiter that sees the event signalled may drop it at once, while the
// firing thread, which holds no reference of its own, is still notifying.
TEST(Event, WaiterMayDropTheEventWhileFireStillRuns) {
  for (int i = 0; i < 200; ++i) {
    auto e = std::make_unique<Event>();
    std::thread firer([p = e.get()] { p->Fire(); });
    while (!e->Fired()) std::this_thread::yield();
    e.reset();
    firer.join();
  }
}

}  // namespace
}  // namespace vivodareze
