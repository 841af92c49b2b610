// The ping loop on a manual clock: a ping only after a minute without any
// publish on the channel, a retry 5 s after a failed one, and short pauses
// while the queue's memory is full.
#include "tasks/shard/ping_loop.h"

#include <gtest/gtest.h>

#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/testing/capturing_publisher.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {
namespace {

using testing::CapturingPublisher;

class PingLoop : public ::testing::Test {
 protected:
  void Start() {
    loop_ = runPingLoop(clock_, pub_, log::Logger(), [this] {
      return tasks::statemachine::NewDataMessage("send-1", "", "", 2, std::make_shared<PingMessage>(kDataPing), clock_.Now());
    });
  }
  void TearDown() override {
    if (loop_) loop_->Stop();
  }
  // Moves the clock once the loop waits.
  void Advance(Duration d) {
    ASSERT_TRUE(clock_.AwaitTimers(1));
    clock_.Advance(d);
  }
  Duration SinceStart(const testing::Published& p) { return p.at - start_; }

  ManualClock clock_;
  Time start_ = clock_.Now();
  std::shared_ptr<CapturingPublisher> pub_ = std::make_shared<CapturingPublisher>(clock_);
  std::shared_ptr<timedJob> loop_;
};

TEST_F(PingLoop, PingsOnlyAfterAMinuteWithoutPublish) {
  Start();
  Advance(seconds(60));
  ASSERT_TRUE(pub_->AwaitCount(kDataPing, 1));
  EXPECT_EQ(SinceStart(pub_->MessagesOf(kDataPing)[0]), seconds(60));
  EXPECT_EQ(pub_->MessagesOf(kDataPing)[0].header.SenderState, 2);

  // Something else published 20 s before the loop looks again: the next
  // look comes 40 s after that one.
  Advance(seconds(40));
  auto other = tasks::statemachine::NewDataMessage("send-1", "r", "a", 2,
                                            std::make_shared<tasks::statemachine::TypedMessage>(kKeysChunksKeepAlive),
                                            clock_.Now());
  ASSERT_TRUE(pub_->PublishMessage(*other));
  Advance(seconds(20));  // t = 120: idle 20 s, no ping
  Advance(seconds(39));  // t = 159: still waiting
  EXPECT_EQ(pub_->MessagesOf(kDataPing).size(), 1u);
  Advance(seconds(1));  // t = 160: idle 60 s
  ASSERT_TRUE(pub_->AwaitCount(kDataPing, 2));
  EXPECT_EQ(SinceStart(pub_->MessagesOf(kDataPing)[1]), seconds(160));
}

TEST_F(PingLoop, RetriesAFailedPingAfterFiveSeconds) {
  pub_->FailNext(New("queue is down"), 2, kDataPing);
  Start();
  Advance(seconds(60));
  Advance(seconds(5));
  Advance(seconds(4));
  EXPECT_TRUE(pub_->MessagesOf(kDataPing).empty());
  Advance(seconds(1));
  ASSERT_TRUE(pub_->AwaitCount(kDataPing, 1));
  EXPECT_EQ(SinceStart(pub_->MessagesOf(kDataPing)[0]), seconds(70));
  EXPECT_EQ(pub_->Attempts(), 3u);
}

// While the queue's memory is full the ping is tried again after half a
// second, growing by half each time up to 5 s, without a failure; after 300 s
// it counts as failed and waits the 5 s of a failed ping.
TEST_F(PingLoop, AFullQueueIsTriedAgainSoonForUpToFiveMinutes) {
  const Error full = Wrap(services::mqueue::MemoryFullError, "failed to publish message");
  pub_->FailNext(full, 3, kDataPing);
  Start();
  Advance(seconds(60));
  for (Duration pause : {milliseconds(500), milliseconds(750)}) {
    Advance(pause);
    EXPECT_TRUE(pub_->MessagesOf(kDataPing).empty());
  }
  Advance(milliseconds(1125));
  ASSERT_TRUE(pub_->AwaitCount(kDataPing, 1));
  EXPECT_EQ(SinceStart(pub_->MessagesOf(kDataPing)[0]), milliseconds(62375));

  // Full for longer than 300 s: given up once, then every 5 s as failed.
  pub_->FailNext(full, 1000, kDataPing);
  Advance(seconds(60));
  Duration full_for{};
  while (full_for <= seconds(300)) {
    ASSERT_TRUE(clock_.AwaitTimers(1));
    auto due = clock_.NextTimerDue();
    ASSERT_TRUE(due);
    const Duration pause = *due - clock_.Now();
    ASSERT_LE(pause, seconds(5));
    Advance(pause);
    full_for += pause;
  }
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(*clock_.NextTimerDue() - clock_.Now(), kPingRetry);
}

TEST_F(PingLoop, WithoutPublisherOrFactoryThereIsNone) {
  EXPECT_EQ(runPingLoop(clock_, nullptr, log::Logger(), [] { return nullptr; }), nullptr);
  EXPECT_EQ(runPingLoop(clock_, pub_, log::Logger(), nullptr), nullptr);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
