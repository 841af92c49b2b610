#include "platform/runtime/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace vivodareze {
namespace {

TEST(UsableCPUs, FollowsTheAffinityMaskNotTheOnlineCount) {
  EXPECT_GE(UsableCPUs(), 1u);
  EXPECT_LE(UsableCPUs(), std::max(1u, std::thread::hardware_concurrency()));

  // Confine one thread to the first processor it may use, as taskset does to
  // a process; the count follows.
  unsigned confined = 0;
  bool pinned = false;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    pinned = sched_setaffinity(0, sizeof(set), &set) == 0;
    confined = UsableCPUs();
  });
  t.join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace vivodareze
