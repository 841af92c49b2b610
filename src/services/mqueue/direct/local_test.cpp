#include "services/mqueue/direct/local.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/testing/end_on_return.h"
#include "platform/runtime/testing/eventually.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/metrics.h"

namespace vivodareze::services::mqueue::direct {
namespace {

using runtime::testing::Eventually;

constexpr int64_t kMiB = 1 << 20;

// A queue whose budget is exactly `budget` bytes (a multiple of 100).
std::shared_ptr<DirectLocalMQ> QueueWithBudget(int64_t budget) {
  LocalOptions options;
  options.memory_info = [budget] { return Result<uint64_t>(2'097'152 + static_cast<uint64_t>(budget)); };
  auto q = NewDirectMessageQueueLocal(MemoryConfig{33'554'432, 100}, nullptr, options);
  EXPECT_TRUE(q.has_value());
  return *q;
}

mqueue::Bytes Msg(int64_t size, char fill = 'x') { return mqueue::MakeBytes(std::string(size, fill)); }

std::vector<int64_t> Offsets(const std::vector<DirectMQMessage>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.Offset);
  return out;
}

// Fetches without waiting (a time-out of zero).
std::vector<DirectMQMessage> FetchNow(DirectLocalMQ& q, const std::string& topic) {
  auto r = q.GetDirectMQMessages(Context::Background(), topic, Duration::zero());
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : std::vector<DirectMQMessage>{};
}

TEST(LocalQueueTest, PublishAgainstBudgetAndTopicLimit) {
  struct Case {
    const char* name;
    int64_t budget;
    std::vector<int64_t> held;  // already published into topic "t"
    int64_t message;
    Error want;           // empty: accepted
    int64_t usage_after;  // the global usage right after the attempt
    bool room_after;      // whether one more byte fits afterwards
    std::vector<int64_t> offsets_after;  // of a fetch after that byte
  };
  const int64_t k30 = 30 * kMiB, k2 = 2 * kMiB;
  const Case cases[] = {
      {"budget exactly reached", 1000, {600}, 400, {}, 1000, false, {0, 1}},
      {"one byte over the budget, topic small", 1000, {600}, 401, mqueue::MemoryFullError, 600, true, {0, 1}},
      // A fetch stops after the 30 MiB message, so it answers it alone.
      {"topic would hold exactly 32 MiB", 32'505'800, {k30}, k2, mqueue::MemoryFullError, k30, true, {0}},
      // The topic is flushed: the 30 MiB it held return to the budget and the
      // offsets go on after the dropped one.
      {"topic would pass 32 MiB", 32'505'800, {k30}, k2 + 1, mqueue::TopicFullError, 0, true, {1}},
      {"largest message", 60'000'000, {}, kMaxMessageSize, {}, kMaxMessageSize, true, {0}},
      {"one byte past the largest message", 60'000'000, {}, kMaxMessageSize + 1, mqueue::MessageTooLargeError, 0,
       true, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = QueueWithBudget(c.budget);
    auto conn = q->Connect();
    for (int64_t h : c.held) ASSERT_TRUE(conn->Publish("t", Msg(h)).has_value());
    auto& too_large = mqueue::PublishedCounter().WithLabelValues({"failure", "too-large", "direct"});
    double too_large_before = too_large.Value();
    auto r = conn->Publish("t", Msg(c.message));
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want) << r.error().Text();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
    EXPECT_EQ(too_large.Value() - too_large_before, c.want == mqueue::MessageTooLargeError ? 1 : 0);
    // The gauge shows the usage of the last change, which is this queue's.
    if (c.want != mqueue::MessageTooLargeError) {
      EXPECT_EQ(mqueue::DirectGlobalUsageGauge().Value(), static_cast<double>(c.usage_after));
    }
    auto one = conn->Publish("t", Msg(1));
    EXPECT_EQ(one.has_value(), c.room_after);
    EXPECT_EQ(Offsets(FetchNow(*q, "t")), c.offsets_after);
    EXPECT_EQ(q->CleanupTopics({"t"}), 1);
    EXPECT_EQ(mqueue::DirectGlobalUsageGauge().Value(), 0.0);  // removal gives every byte back
  }
}

// The usage the memory manager sees is checked through the budget: after a
// commit frees a prefix, a message that did not fit before fits.
TEST(LocalQueueTest, CommitFreesPrefixOnce) {
  auto q = QueueWithBudget(3000);
  auto conn = q->Connect();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->Publish("t", Msg(1000, static_cast<char>('a' + i))));
  EXPECT_EQ(conn->Publish("t", Msg(1)).error(), mqueue::MemoryFullError);

  ASSERT_TRUE(q->CommitDirectMQMessage(Context::Background(), "t", 1).has_value());
  auto left = FetchNow(*q, "t");
  ASSERT_EQ(Offsets(left), std::vector<int64_t>{2});
  EXPECT_EQ(*left[0].Message, std::string(1000, 'c'));
  EXPECT_TRUE(conn->Publish("t", Msg(2000)).has_value());  // the 2000 bytes freed are usable again

  for (int64_t offset : {0, 1, 9}) {
    auto again = q->CommitDirectMQMessage(Context::Background(), "t", offset);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), DirectMQOffsetOutOfRangeError);
    EXPECT_EQ(again.error().Text(), "Offset out of range");
  }
  EXPECT_EQ(q->CommitDirectMQMessage(Context::Background(), "nope", 0).error(), NoSuchChannelError);
  EXPECT_EQ(Offsets(FetchNow(*q, "t")), (std::vector<int64_t>{2, 3}));
}

TEST(LocalQueueTest, FetchAnswersAbout16MiB) {
  auto q = QueueWithBudget(200'000'000);
  auto conn = q->Connect();
  // One buffer published three times: the queue shares it, never copies it.
  auto ten = Msg(10 * kMiB);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->Publish("t", ten));
  auto first = FetchNow(*q, "t");
  EXPECT_EQ(Offsets(first), (std::vector<int64_t>{0, 1}));  // 10 MiB is below 16 MiB, 20 MiB is not
  EXPECT_EQ(first[0].Message.get(), ten.get());
  ASSERT_TRUE(q->CommitDirectMQMessage(Context::Background(), "t", 1));
  EXPECT_EQ(Offsets(FetchNow(*q, "t")), std::vector<int64_t>{2});

  ASSERT_TRUE(conn->Publish("big", Msg(40 * kMiB)));
  ASSERT_TRUE(conn->Publish("big", Msg(1)));
  EXPECT_EQ(Offsets(FetchNow(*q, "big")), std::vector<int64_t>{0});
}

TEST(LocalQueueTest, CanTakeMoreData) {
  auto q = QueueWithBudget(100'000'000);
  auto conn = q->Connect();
  EXPECT_FALSE(conn->CanTakeMoreData("t"));  // never published to
  ASSERT_TRUE(conn->Publish("t", Msg(32 * kMiB - 1)));
  EXPECT_TRUE(conn->CanTakeMoreData("t"));
  ASSERT_TRUE(conn->Publish("t", Msg(1)));
  EXPECT_FALSE(conn->CanTakeMoreData("t"));
  EXPECT_TRUE(conn->DeleteTopics({"t", "unknown"}).has_value());
  EXPECT_FALSE(conn->CanTakeMoreData("t"));
  // A removed topic published to again starts from offset 0.
  ASSERT_TRUE(conn->Publish("t", Msg(1)));
  EXPECT_EQ(Offsets(FetchNow(*q, "t")), std::vector<int64_t>{0});
  EXPECT_EQ(conn->Subscribe(Context::Background(), "t", "", "", 0).error(), NotImplementedError);
}

// The long poll on a manual clock: a waiting fetch has started its time-out
// timer once the clock shows one pending, and nothing ends it but the events
// the test causes. Run both ways: a thread that waits in the fetch, and a
// held fetch that holds no thread (answered through its callback).
class LongPollTest : public ::testing::TestWithParam<bool> {
 protected:
  using Answer = Result<std::vector<DirectMQMessage>>;

  std::future<Answer> Fetch(const Context& ctx, const std::string& topic) {
    if (GetParam()) {
      auto answered = std::make_shared<std::promise<Answer>>();
      auto f = answered->get_future();
      q_->HoldFetch(ctx, topic, seconds(30), [answered](Answer got) { answered->set_value(std::move(got)); });
      return f;
    }
    auto f = std::async(std::launch::async,
                        [this, ctx, topic] { return q_->GetDirectMQMessages(ctx, topic, seconds(30)); });
    EXPECT_TRUE(clock_.AwaitTimers(1));
    return f;
  }

  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::shared_ptr<DirectLocalMQ> q_ = QueueWithBudget(10'000'000);
  std::shared_ptr<mqueue::MessageQueueConnection> conn_ = q_->Connect();
};

TEST_P(LongPollTest, MissingTopicTimesOut) {
  auto f = Fetch(ctx_, "t");
  clock_.Advance(seconds(30));
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NoSuchChannelError);
}

TEST_P(LongPollTest, EmptyTopicTimesOutWithEmptyList) {
  ASSERT_TRUE(conn_->Publish("t", Msg(3)));
  ASSERT_TRUE(q_->CommitDirectMQMessage(ctx_, "t", 0));
  auto f = Fetch(ctx_, "t");
  clock_.Advance(seconds(30));
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->empty());
}

TEST_P(LongPollTest, PublishWakesWaiter) {
  for (bool topic_exists : {false, true}) {
    SCOPED_TRACE(topic_exists);
    q_->CleanupTopics({"t"});
    if (topic_exists) {
      ASSERT_TRUE(conn_->Publish("t", Msg(3)));
      ASSERT_TRUE(q_->CommitDirectMQMessage(ctx_, "t", 0));
    }
    auto a = Fetch(ctx_, "t");
    auto b = Fetch(ctx_, "t");
    // Should the publish fail, the fetches' time-out ends them on the way out.
    runtime::testing::EndOnReturn end_a{a, [&] { clock_.Advance(seconds(30)); }};
    runtime::testing::EndOnReturn end_b{b, [&] { clock_.Advance(seconds(30)); }};
    bool published = false;
    std::thread([&] { published = static_cast<bool>(conn_->Publish("t", mqueue::MakeBytes("{\"n\":1}"))); }).join();
    ASSERT_TRUE(published);
    for (auto* f : {&a, &b}) {
      auto r = f->get();  // the clock never moves: only the publish can end the wait
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(*(*r)[0].Message, "{\"n\":1}");
    }
    // The answered fetches left no timer behind.
    EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  }
}

TEST_P(LongPollTest, CleanupWakesWaiters) {
  ASSERT_TRUE(conn_->Publish("t", Msg(3)));
  ASSERT_TRUE(q_->CommitDirectMQMessage(ctx_, "t", 0));
  auto f = Fetch(ctx_, "t");
  EXPECT_EQ(q_->CleanupTopics({"t", "other"}), 1);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NoSuchChannelError);
}

TEST_P(LongPollTest, CancelledCallerGetsContextError) {
  for (bool topic_exists : {false, true}) {
    SCOPED_TRACE(topic_exists);
    if (topic_exists) {
      ASSERT_TRUE(conn_->Publish("t", Msg(3)));
      ASSERT_TRUE(q_->CommitDirectMQMessage(ctx_, "t", 0));
    }
    auto [ctx, cancel] = WithCancel(ctx_);
    auto f = Fetch(ctx, "t");
    cancel();
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrCanceled);
    EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  }
}

// A topic created during the hold without a message (its first publish
// refused) ends the hold with an empty list, not "no such channel"; a fetch
// whose context ended already still gets the messages that are held.
TEST_P(LongPollTest, TopicCreatedDuringTheHoldAndMessagesBeforeTheContextsError) {
  auto small = QueueWithBudget(100);
  q_ = small;
  conn_ = q_->Connect();
  auto f = Fetch(ctx_, "t");
  EXPECT_EQ(conn_->Publish("t", Msg(101)).error(), mqueue::MemoryFullError);
  clock_.Advance(seconds(30));
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->empty());

  ASSERT_TRUE(conn_->Publish("t", Msg(3)));
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto held = GetParam() ? Fetch(ctx, "t")
                         : std::async(std::launch::deferred, [&] { return q_->GetDirectMQMessages(ctx, "t", seconds(30)); });
  auto got = held.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Offsets(*got), std::vector<int64_t>{0});
}

INSTANTIATE_TEST_SUITE_P(WaitingAndHeld, LongPollTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "Waiting"; });

// Publishers on many threads and a reader that commits as it goes: every
// message arrives once, in order per topic, and the budget ends empty.
TEST(LocalQueueTest, ConcurrentPublishFetchCommit) {
  auto q = QueueWithBudget(1'000'000);
  constexpr int kTopics = 4, kPerTopic = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kTopics; ++t) {
    threads.emplace_back([&, t] {
      auto conn = q->Connect();
      for (int i = 0; i < kPerTopic; ++i) {
        auto r = conn->Publish("t" + std::to_string(t), mqueue::MakeBytes(std::to_string(i)));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
      }
    });
    threads.emplace_back([&, t] {
      int want = 0;
      while (want < kPerTopic) {
        auto r = q->GetDirectMQMessages(Context::Background(), "t" + std::to_string(t), seconds(20));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        for (const auto& m : *r) {
          ASSERT_EQ(m.Offset, want);
          ASSERT_EQ(*m.Message, std::to_string(want));
          ++want;
        }
        if (!r->empty()) {
          ASSERT_TRUE(q->CommitDirectMQMessage(Context::Background(), "t" + std::to_string(t), r->back().Offset));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Everything was committed: the whole budget is free again.
  EXPECT_TRUE(q->Connect()->Publish("x", Msg(1'000'000)).has_value());
}

}  // namespace
}  // namespace vivodareze::services::mqueue::direct
