#include "pkg/cmd/served_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/testing/eventually.h"

namespace vivodareze::cmd {
namespace {

using runtime::testing::Eventually;
using services::server::DirectMQMessage;

std::vector<DirectMQMessage> Messages(int n, size_t size) {
  std::vector<DirectMQMessage> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({i, std::make_shared<const std::string>("\"" + std::string(size, 'm') + "\"")});
  }
  return out;
}

// What one fetch answered, once.
struct Answer {
  std::mutex mu;
  std::optional<Result<client::PassedBody>> got;
  services::server::DirectMQAnswerDone Done() {
    return [this](Result<client::PassedBody> b) {
      std::lock_guard lock(mu);
      got = std::move(b);
    };
  }
  bool In() {
    std::lock_guard lock(mu);
    return got.has_value();
  }
};

// Answers being written out hold the budget until the server lets go of
// their body; the next body is made only then. Empty answers, errors and
// small answers do not wait behind them, and one larger than the budget
// still goes.
TEST(ServedAnswer, BodiesBeingWrittenOutHoldTheBudgetUntilTheServerLetsGo) {
  services::mqueue::ReceiveBudget budget(int64_t{4} << 20);
  const Context ctx = Context::Background();
  Answer first, second, empty, failed, small;
  AnswerWithinBudget(ctx, budget, Messages(3, size_t{1} << 20), first.Done());
  ASSERT_TRUE(first.In());
  ASSERT_TRUE(first.got->has_value());
  EXPECT_EQ((*first.got)->body, services::server::DirectMQFetchBody(Messages(3, size_t{1} << 20)));
  EXPECT_GT(budget.Held(), int64_t{3} << 20);

  AnswerWithinBudget(ctx, budget, Messages(2, size_t{1} << 20), second.Done());
  AnswerWithinBudget(ctx, budget, std::vector<DirectMQMessage>{}, empty.Done());
  AnswerWithinBudget(ctx, budget, Failure(New("no such channel")), failed.Done());
  AnswerWithinBudget(ctx, budget, Messages(1, 100), small.Done());
  EXPECT_FALSE(second.In()) << "a second body made while the first is being written out";
  ASSERT_TRUE(empty.In());
  EXPECT_EQ((*empty.got)->body, "{}\n");
  EXPECT_EQ((*empty.got)->hold, nullptr);
  ASSERT_TRUE(failed.In());
  EXPECT_FALSE(failed.got->has_value());
  ASSERT_TRUE(small.In());

  (*small.got)->hold.reset();
  first.got.reset();  // the server wrote the first answer out
  ASSERT_TRUE(Eventually([&] { return second.In(); }));
  ASSERT_TRUE(second.got->has_value());
  second.got.reset();
  EXPECT_EQ(budget.Held(), 0);

  Answer large;
  AnswerWithinBudget(ctx, budget, Messages(6, size_t{1} << 20), large.Done());
  ASSERT_TRUE(large.In()) << "an answer larger than the budget goes alone";
  large.got.reset();
  EXPECT_EQ(budget.Held(), 0);
}

// A reader that leaves while its answer waits for room is answered with its
// context's error, and nothing of it stays held.
TEST(ServedAnswer, AnAnswerWaitingForRoomEndsWithItsReader) {
  services::mqueue::ReceiveBudget budget(int64_t{2} << 20);
  Answer first, waiting;
  AnswerWithinBudget(Context::Background(), budget, Messages(2, size_t{1} << 20), first.Done());
  ASSERT_TRUE(first.In());
  CancelContext reader = WithCancel(Context::Background());
  AnswerWithinBudget(reader.ctx, budget, Messages(2, size_t{1} << 20), waiting.Done());
  EXPECT_FALSE(waiting.In());
  reader.cancel();
  ASSERT_TRUE(Eventually([&] { return waiting.In(); }));
  EXPECT_FALSE(waiting.got->has_value());
  first.got.reset();
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace vivodareze::cmd
