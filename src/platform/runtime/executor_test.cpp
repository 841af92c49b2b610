#include "platform/runtime/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/runtime/event.h"
#include "platform/runtime/testing/eventually.h"

namespace vivodareze {
namespace {

using namespace std::chrono_literals;
using runtime::testing::Eventually;

TEST(Executor, GrowsForBlockedJobsAndShrinksWhenIdle) {
  Executor pool({.max_threads = 100, .idle_time = 50ms, .stack_bytes = 256 << 10});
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

// Threads run jobs, one after the other, on 10 threads that came free
// together. The thread woken is the one idle last, so one serves them and
// the other nine reach their idle time (waking them in turn would keep all
// ten alive for ever); and after a burst only max_idle_threads stay idle.
TEST(Executor, ATrickleOfJobsKeepsOneThreadAndABurstLeavesFewIdle) {
  struct Case {
    Duration idle_time;
    size_t max_idle;
    size_t left;  // threads at most at the end
  };
  for (const Case& c : {Case{1s, 100, 1}, Case{1h, 3, 3}}) {
    Executor pool({.max_threads = 100, .idle_time = c.idle_time, .max_idle_threads = c.max_idle});
    Event release;
    std::atomic<int> started{0};
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        ++started;
        release.Wait();
      }));
    }
    ASSERT_TRUE(Eventually([&] { return started == 10; }));
    release.Fire();
    EXPECT_TRUE(Eventually(
        [&] {
          Event ran;
          EXPECT_TRUE(pool.Submit([&] { ran.Fire(); }));
          ran.Wait();
          return pool.threads() <= c.left;
        },
        20s))
        << "threads left: " << pool.threads();
  }
}

TEST(Executor, QueuesAtTheBoundAndCloseRunsWhatWasQueued) {
  Executor pool({.max_threads = 2, .idle_time = 10s});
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
  auto after = pool.Submit([] {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrExecutorClosed));
}

// A thread the system refuses is an error of Submit, not an exception, and
// the job is not left waiting behind a busy thread; a job's exception stays
// on its thread.
TEST(Executor, NoThreadIsAnErrorAndAThrowingJobLeavesThePoolServing) {
  std::atomic<bool> refuse{false};
  Executor pool({.max_threads = 10, .idle_time = 10s, .start_thread = [&](std::function<void()> fn) {
                   if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
                   return std::thread(std::move(fn));
                 }});
  Event release, threw;
  ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  refuse = true;
  bool ran = false;
  auto refused = pool.Submit([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNoThread));
  refuse = false;
  ASSERT_TRUE(pool.Submit([&] {
    threw.Fire();
    throw std::runtime_error("job failed");
  }));
  EXPECT_TRUE(Eventually([&] { return threw.Fired() && pool.idle_threads() == 1; }));
  release.Fire();
  pool.Close();
  EXPECT_FALSE(ran);
}

// An executor that lives until the process ends (as the shared one does)
// leaves no thread that ended unjoined at exit: the thread sanitizer reports
// one as a leak and fails the process. Checked in a child process, since the
// report comes at exit.
TEST(ExecutorDeathTest, KeepForExitLeavesNoEndedThreadUnjoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    auto* pool = new Executor({.max_threads = 4, .idle_time = 20ms});
    Event release;
    (void)pool->Submit([&] { release.Wait(); });
    (void)pool->Submit([] {});  // on a second thread, which ends when idle
    if (!Eventually([&] { return pool->threads() == 1; })) std::exit(3);
    pool->KeepForExit();
    release.Fire();
    // The thread whose job ran across the call stays (idle) rather than
    // ending unjoined.
    std::this_thread::sleep_for(100ms);
    std::exit(pool->threads() == 1 && pool->idle_threads() == 1 ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vivodareze
