#include "platform/runtime/task_group.h"

#include <atomic>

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
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vivodareze
