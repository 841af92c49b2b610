// The ping loop on a manual clock: a ping only after a minute without any
// publish on the channel, and a retry 5 s after a failed one.
#include "tasks/shard/ping_loop.h"

#include <gtest/gtest.h>

#include <thread>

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
    loop_ = std::thread([this] {
      runPingLoop(scope_.ctx(), pub_, log::Logger(), [this] {
        return tasks::statemachine::NewDataMessage("send-1", "", "", 2, std::make_shared<PingMessage>(kDataPing), clock_.Now());
      });
    });
  }
  void TearDown() override {
    scope_.Cancel();
    if (loop_.joinable()) loop_.join();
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
  CancelScope scope_{WithCancel(Context::Background(clock_))};
  std::thread loop_;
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

TEST_F(PingLoop, WithoutPublisherOrFactoryReturnsAtOnce) {
  runPingLoop(scope_.ctx(), nullptr, log::Logger(), [] { return nullptr; });
  runPingLoop(scope_.ctx(), pub_, log::Logger(), nullptr);
  EXPECT_EQ(pub_->Attempts(), 0u);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
