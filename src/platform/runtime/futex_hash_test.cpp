#include "platform/runtime/futex_hash.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vivodareze {
namespace {

TEST(UseGlobalFutexHash, LeavesThePrivateTableAndAParkedThreadIsStillWoken) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  // Parked on its futex in the private table (a second thread makes the
  // kernel give the process one) while the process moves to the global one.
  std::thread other([&] {
    std::unique_lock lock(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 2; });
    turn = 3;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turn == 1; });
  }
  const int private_slots = FutexHashSlots();
  const bool moved = UseGlobalFutexHash();
  {
    std::unique_lock lock(mu);
    turn = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 3; });
  }
  other.join();
  if (private_slots == 0 && !moved) GTEST_SKIP() << "the kernel has no private futex tables";
  EXPECT_TRUE(moved);
  EXPECT_EQ(FutexHashSlots(), 0);
}

}  // namespace
}  // namespace vivodareze
