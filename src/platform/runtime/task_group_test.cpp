/*
 * Checks how a group ends: by a task's failure, by its parent's cancellation, by its destructor,
 * or by a thread that cannot start. Most tests park a task on ctx.Done(), so that it can end only
 * if the cancellation reaches it. A flag or counter set after that wait then shows that the task
 * was woken and joined.
 */
#include "platform/runtime/task_group.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

TEST(TaskGroup, FirstFailureCancelsTheOthersAndIsReturned) {
  TaskGroup g(Context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    g.Go([&](const Context& ctx) -> Result<void> {
      ctx.Done().Wait();
      ++ended;
      // These failures follow the cancellation, so they reach the group after "first" and must not
      // replace it.
      return Failure(ctx.Err());
    });
  g.Go([](const Context&) -> Result<void> { return Failure(New("first")); });
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "first");
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, TasksAddedWhileRunningAreJoined) {
  TaskGroup g(Context::Background());
  std::atomic<bool> inner_ran{false};
  g.Go([&](const Context&) -> Result<void> {
    // Go is called from inside a running task, possibly while Wait is already joining that task's
    // thread.
    g.Go([&](const Context&) -> Result<void> {
      inner_ran = true;
      return Ok();
    });
    return Ok();
  });
  EXPECT_TRUE(g.Wait());
  EXPECT_TRUE(inner_ran);
}

TEST(TaskGroup, ParentCancellationEndsTasksWithoutGroupError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  g.Go([](const Context& ctx) -> Result<void> {
    ctx.Done().Wait();
    // The task answers the cancellation with Ok, so the group has no error to return.
    return Ok();
  });
  cancel();
  EXPECT_TRUE(g.Wait());
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> ended{false};
  {
    TaskGroup g(Context::Background());
    g.Go([&](const Context& ctx) -> Result<void> {
      ctx.Done().Wait();
      ended = true;
      return Ok();
    });
  }
  // Read after the inner block, whose end runs the destructor: true only if that woke the task and
  // waited for it.
  EXPECT_TRUE(ended);
}

// Neither a thread the system refuses nor a task's exception may escape: each
// is the group's failure, and it cancels the tasks that run.
TEST(TaskGroup, NoThreadAndThrowingTaskAreFailures) {
  struct Case {
    const char* name;
    bool refuse_thread;
    const char* want;
  };
  for (const Case& c : {Case{"no thread", true, "no thread for a task: thread limit"},
                        Case{"task throws", false, "task ended by an exception: task bug"}}) {
    SCOPED_TRACE(c.name);
    int started = 0;
    TaskGroup g(Context::Background(), [&](std::function<void()> fn) {
      // The first task gets its thread in both cases, so there is one to cancel; with
      // refuse_thread the second call finds started == 1 and throws.
      if (c.refuse_thread && started == 1) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
      }
      ++started;
      return std::jthread(std::move(fn));
    });
    std::atomic<bool> cancelled{false};
    g.Go([&](const Context& ctx) -> Result<void> {
      ctx.Done().Wait();
      cancelled = true;
      return Ok();
    });
    g.Go([](const Context&) -> Result<void> { throw std::runtime_error("task bug"); });
    auto r = g.Wait();
    ASSERT_FALSE(r);
    // Only the beginning is compared, because std::system_error adds the error code's own message
    // after "thread limit".
    EXPECT_EQ(r.error().Text().substr(0, std::string(c.want).size()), c.want);
    EXPECT_TRUE(cancelled);
  }
}

}  // namespace
}  // namespace vivodareze
