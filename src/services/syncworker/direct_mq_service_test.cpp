// Serving the local direct queue: channel tokens, fetch and commit.
#include "services/syncworker/direct_mq_service.h"

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/local.h"

namespace vivodareze::services::syncworker {
namespace {

// Runs on a manual clock, so the token's last valid instant can be hit exactly and then passed by
// a single tick.
TEST(DirectMQTokenListTest, ATokenHoldsForItsTimeToLiveAndAReplacedOneAtOnceNoLonger) {
  ManualClock clock;
  DirectMQTokenList tokens(clock);
  tokens.SetDirectMQTopicToken("ch", "token-1", hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tokens.IsDirectMQTokenValid("ch", "token-1")) << "use does not shorten it";
  EXPECT_FALSE(tokens.IsDirectMQTokenValid("ch", "token-2"));
  // A prefix of the right token is refused too, because texts of different length never compare
  // equal.
  EXPECT_FALSE(tokens.IsDirectMQTokenValid("ch", "token-"));
  EXPECT_FALSE(tokens.IsDirectMQTokenValid("other", "token-1"));
  // Now equals set time plus ttl; the list refuses only a later time, so this instant still passes
  // and the one-tick step after it does not.
  clock.Advance(hours(1));
  EXPECT_TRUE(tokens.IsDirectMQTokenValid("ch", "token-1")) << "good until set time plus its ttl";
  clock.Advance(Duration(1));
  EXPECT_FALSE(tokens.IsDirectMQTokenValid("ch", "token-1"));

  // A new token for the channel replaces the old one at once.
  tokens.SetDirectMQTopicToken("ch", "token-2", hours(1));
  // The clock has not moved since token-2 was set, so its refusal below comes from the replacement
  // and not from expiry.
  tokens.SetDirectMQTopicToken("ch", "token-3", hours(1));
  EXPECT_FALSE(tokens.IsDirectMQTokenValid("ch", "token-2"));
  EXPECT_TRUE(tokens.IsDirectMQTokenValid("ch", "token-3"));
}

TEST(DirectMQTokenListTest, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Lengths 3 and 4 differ, which settles the answer before a byte is read; otherwise the common
  // start would match.
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", ""));
}

// Puts the service over a real in-memory queue with a fetch time-out of zero, so a fetch takes
// what is at hand and does not wait on a clock that nobody advances.
class DirectMQServiceTest : public ::testing::Test {
 protected:
  DirectMQServiceTest() : service_(clock_) {
    queue_ = *services::mqueue::direct::NewDirectMessageQueueLocal(services::mqueue::direct::MemoryConfig{33'554'432, 10}, nullptr);
    service_.Initialize(nullptr, [this]() -> Result<std::shared_ptr<services::mqueue::MessageQueue>> {
      // The callback reads queue_ on each call, so a test can swap the queue or set it to null
      // after Initialize and the next request sees it.
      if (!queue_) return Failure(WithMessage(client::ServiceUnavailableError, "message queue not yet configured"));
      return queue_;
    }, Duration::zero());
  }

  // Declared before service_, which keeps a reference to it: the clock is built first and
  // destroyed last.
  ManualClock clock_;
  std::shared_ptr<services::mqueue::MessageQueue> queue_;
  DirectMQService service_;
};

TEST_F(DirectMQServiceTest, FetchAndCommitMessagesOfAChannel) {
  auto conn = queue_->Connect();
  ASSERT_TRUE(conn->Publish("ch", services::mqueue::MakeBytes(R"({"n":1})")).has_value());
  ASSERT_TRUE(conn->Publish("ch", services::mqueue::MakeBytes(R"({"n":2})")).has_value());
  auto got = service_.GetDirectMQMessages(Context::Background(clock_), "ch");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // Messages come in the order of publishing, so index 1 is the second one.
  EXPECT_EQ(services::mqueue::View((*got)[1].Message), R"({"n":2})");
  // Commits only the first of the two offsets; the fetch after it has to give the second message
  // alone.
  ASSERT_TRUE(service_.CommitDirectMQMessage(Context::Background(clock_), "ch", (*got)[0].Offset).has_value());
  got = service_.GetDirectMQMessages(Context::Background(clock_), "ch");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(services::mqueue::View((*got)[0].Message), R"({"n":2})");

  // Committing the first offset again (a retry whose first answer was lost)
  // is refused for good, not as a temporary failure that readers retry.
  auto again = service_.CommitDirectMQMessage(Context::Background(clock_), "ch", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(again.error(), 400)) << again.error().Text();
  // The status is changed to 400 but the queue's own text is kept, so the reader still learns the
  // reason.
  EXPECT_EQ(again.error().Text(), "Offset out of range");
}

TEST_F(DirectMQServiceTest, RefusalsOfFetchAndCommit) {
  // An unknown channel: the fetch answers 404, the commit the queue's own error.
  auto fetch = service_.GetDirectMQMessages(Context::Background(clock_), "nope");
  ASSERT_FALSE(fetch.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(fetch.error(), 404));
  // The text has two parts: the service's message, then that of the not-found error it wraps.
  EXPECT_EQ(fetch.error().Text(), "channel not found: not found");
  auto commit = service_.CommitDirectMQMessage(Context::Background(clock_), "nope", 1);
  ASSERT_FALSE(commit.has_value());
  EXPECT_TRUE(Is(commit.error(), services::mqueue::direct::NoSuchChannelError));
  EXPECT_FALSE(client::IsStatusErrorWithCode(commit.error(), 404));

  // A queue of another kind.
  struct OtherQueue : services::mqueue::MessageQueue {
    // Null is enough here, since the service refuses this queue at the cast and never connects to
    // it.
    std::shared_ptr<services::mqueue::MessageQueueConnection> Connect() override { return nullptr; }
    Result<void> RenewTokens(const Context&) override { return Ok(); }
  };
  queue_ = std::make_shared<OtherQueue>();
  // Fetch and commit find the queue through the same helper, so both must give the same refusal.
  for (auto r : {ErrorOf(service_.GetDirectMQMessages(Context::Background(clock_), "ch")),
                 ErrorOf(service_.CommitDirectMQMessage(Context::Background(clock_), "ch", 1))}) {
    EXPECT_TRUE(client::IsStatusErrorWithCode(r, 400)) << r.Text();
    EXPECT_EQ(r.Text(), "MQ is not direct: bad request");
  }

  // No queue yet.
  queue_ = nullptr;
  auto early = service_.GetDirectMQMessages(Context::Background(clock_), "ch");
  ASSERT_FALSE(early.has_value());
  // The 503 comes from the fixture's callback; the service passes that error on unchanged.
  EXPECT_TRUE(client::IsStatusErrorWithCode(early.error(), 503));
}

}  // namespace
}  // namespace vivodareze::services::syncworker
