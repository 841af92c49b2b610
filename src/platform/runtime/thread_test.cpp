#include "platform/runtime/thread.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/executor.h"
#include "platform/runtime/task_group.h"

namespace vivodareze {
namespace {

size_t OwnStackBytes() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  (void)::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

// Each way the runtime makes a thread for waiting work gives it the stack
// asked for, not the system's default.
TEST(Thread, WaitingThreadsGetTheStackAskedFor) {
  struct Case {
    const char* maker;
    std::function<size_t(size_t)> stack_of_a_thread_made_with;
  };
  const Case cases[] = {
      {"Thread",
       [](size_t bytes) {
         std::promise<size_t> seen;
         Thread t(bytes, [&] { seen.set_value(OwnStackBytes()); });
         return seen.get_future().get();
       }},
      {"TaskGroup",
       [](size_t bytes) {
         std::atomic<size_t> seen{0};
         TaskGroup group(Context::Background());
         group.Go(bytes, [&](const Context&) {
           seen = OwnStackBytes();
           return Ok();
         });
         EXPECT_TRUE(group.Wait());
         return seen.load();
       }},
      {"Executor",
       [](size_t bytes) {
         Executor pool({.max_threads = 1, .stack_bytes = bytes});
         std::promise<size_t> seen;
         EXPECT_TRUE(pool.Submit([&] { seen.set_value(OwnStackBytes()); }));
         return seen.get_future().get();
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stack_of_a_thread_made_with(kWaitingStackBytes), kWaitingStackBytes) << c.maker;
    EXPECT_GT(c.stack_of_a_thread_made_with(0), kWaitingStackBytes) << c.maker << ": the default is larger";
  }
}

// The thread's function lives on the heap: moving the handle while the
// thread runs is safe, and whoever holds it last joins.
TEST(Thread, MovesWhileRunningAndJoinsOnce) {
  std::atomic<int> ran{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(kWaitingStackBytes, [&] { ran.fetch_add(1); });
  Thread last = std::move(threads.back());
  threads.pop_back();
  threads.clear();  // joins fifteen
  EXPECT_TRUE(last.joinable());
  last = Thread(kWaitingStackBytes, [&] { ran.fetch_add(1); });  // joins the one it held
  last.join();
  EXPECT_FALSE(last.joinable());
  EXPECT_EQ(ran.load(), 17);
}

}  // namespace
}  // namespace vivodareze
