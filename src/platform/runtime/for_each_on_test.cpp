#include "platform/runtime/for_each_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/event.h"
#include "platform/runtime/testing/eventually.h"

namespace vivodareze {
namespace {

using namespace std::chrono_literals;
using runtime::testing::Eventually;

// Every item runs once and at the same time as the others (each waits for
// all to have started), on threads the executor keeps for the next call.
TEST(ForEachOn, RunsTheItemsAtOnceOnReusedThreads) {
  Executor pool({.max_threads = 8, .idle_time = 10s});
  for (int round = 0; round < 3; ++round) {
    constexpr size_t kItems = 5;
    std::vector<std::atomic<int>> calls(kItems);
    std::atomic<size_t> started{0};
    Event all;
    ForEachOn(pool, kItems, [&](size_t i) {
      ++calls[i];
      if (++started == kItems) all.Fire();
      all.Wait();
    });
    for (auto& c : calls) EXPECT_EQ(c.load(), 1);
    // The threads go back to the pool after their item.
    ASSERT_TRUE(Eventually([&] { return pool.idle_threads() == pool.threads(); }));
  }
  EXPECT_LE(pool.threads(), 4u);  // the caller takes one item
}

// Without pool threads (closed, or the system refuses them) the caller
// takes every item itself, one after the other.
TEST(ForEachOn, TheCallerTakesWhatThePoolCannot) {
  Executor refusing({.max_threads = 4, .start_thread = [](std::function<void()>) -> std::thread {
                       throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
                     }});
  Executor closed({});
  closed.Close();
  for (Executor* pool : {&refusing, &closed}) {
    std::vector<int> order;
    ForEachOn(*pool, 4, [&](size_t i) { order.push_back(static_cast<int>(i)); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
}

}  // namespace
}  // namespace vivodareze
