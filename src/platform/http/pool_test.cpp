#include "platform/http/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/testing/eventually.h"
#include "platform/runtime/event.h"

namespace vivodareze::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(ElasticPool, GrowsForBlockedJobsAndShrinksWhenIdle) {
  ElasticPool pool(100, 50ms);
  Event release;
  std::atomic<int> started{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      release.Wait();
    }));
  }
  // Every blocked job has its own thread.
  EXPECT_TRUE(Eventually([&] { return started == 20; }));
  EXPECT_EQ(pool.threads(), 20u);
  release.Fire();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  // The pool still serves after shrinking to nothing.
  Event ran;
  ASSERT_TRUE(pool.Submit([&] { ran.Fire(); }));
  EXPECT_TRUE(Eventually([&] { return ran.Fired(); }));
}

TEST(ElasticPool, QueuesAtTheBoundAndCloseRunsWhatWasQueued) {
  ElasticPool pool(2, 10s);
  Event release;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      release.Wait();
      ++done;
    }));
  }
  EXPECT_EQ(pool.threads(), 2u);
  release.Fire();
  pool.Close();  // joins every thread after the queue ran
  EXPECT_EQ(done, 5);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace vivodareze::http
