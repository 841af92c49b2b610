/*
 * Plays a message queue in memory, with failures a test can plan. ScriptedQueue holds all shared
 * state under one mutex: messages and committed offset per topic, planned errors, counters and a
 * generation number. Connections and subscriptions keep the queue alive through shared pointers
 * and work on that state. Next blocks on the current arrival event; Push, FailNext and
 * CloseSubscriptions change the state, swap in a fresh event and fire the old one, which wakes the
 * waiting subscriptions to look again.
 */
#include "tasks/shard/testing/scripted_queue.h"

#include <chrono>
#include <thread>

#include "services/mqueue/errors.h"

namespace vivodareze::tasks::shard::testing {

using services::mqueue::Delivery;
using services::mqueue::MessageQueueSubscription;

class ScriptedSubscription final : public MessageQueueSubscription {
 public:
  // next is the first offset to deliver, counted from 1. generation is the queue's number at
  // subscribe time and does not change afterwards.
  ScriptedSubscription(std::shared_ptr<ScriptedQueue> q, std::string topic, int64_t generation, int64_t next)
      : q_(std::move(q)), topic_(std::move(topic)), generation_(generation), next_(next) {}

  Result<void> Close() override { return Ok(); }

  Result<Delivery> Next(const Context& ctx) override {
    for (;;) {
      Event arrived;
      {
        std::lock_guard lock(q_->mu_);
        // Checked first, so a closed subscription fails on every later call, even with messages
        // left, and uses up none of the planned failures.
        if (q_->generation_ != generation_) {
          ++q_->failedFetches_;
          return Failure(services::mqueue::SubscriptionClosedError);
        }
        // Planned failures go before messages and are not tied to a topic: whichever subscription
        // fetches next takes the front one. next_ stays put, so no message is lost.
        if (!q_->nextFailures_.empty()) {
          Error err = q_->nextFailures_.front();
          q_->nextFailures_.pop_front();
          ++q_->failedFetches_;
          return Failure(err);
        }
        auto& t = q_->topics_[topic_];
        // Offsets start at 1, the vector at 0. With 3 messages and next_ = 3, messages[2] is
        // delivered and next_ becomes 4; the following call finds 4 > 3 and waits.
        if (next_ <= static_cast<int64_t>(t.messages.size())) {
          const int64_t offset = next_++;
          ++q_->deliveries_;
          return Delivery{services::mqueue::MakeBytes(t.messages[offset - 1]),
                          [q = q_, topic = topic_, offset](const Context&) -> Result<void> {
                            std::lock_guard lock(q->mu_);
                            q->commits_.push_back(offset);
                            auto& c = q->topics_[topic].committed;
                            c = std::max(c, offset);
                            return Ok();
                          },
                          offset};
        }
        // Taken under the same lock that found nothing to deliver. A Push after the unlock fires
        // this very event, so its wake-up cannot be missed.
        arrived = q_->arrived_;
      }
      EventCase ev(arrived);
      ContextCase done(ctx);
      // Index 1 is the context. Otherwise the loop checks again, since the event may concern
      // another topic. A cancelled wait is not counted in failedFetches_.
      if (WaitAny({&ev, &done}) == 1) return Failure(ctx.Err());
    }
  }

 private:
  std::shared_ptr<ScriptedQueue> q_;
  std::string topic_;
  int64_t generation_;
  int64_t next_;
};

class ScriptedConnection final : public services::mqueue::MessageQueueConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptedQueue> q) : q_(std::move(q)) {}
  bool CanTakeMoreData(const std::string&) override { return true; }
  // Subscriptions made through the connection go on; ending them is left to CloseSubscriptions.
  void Close() override {}
  Result<void> CreateTopic(const Context&, const std::string&) override { return Ok(); }
  Result<void> DeleteTopics(const std::vector<std::string>&) override { return Ok(); }
  int64_t GetMaxMessageSize() override { return 50'000'000; }
  Result<void> Publish(const std::string& topic, services::mqueue::Bytes message) override {
    q_->Push(topic, std::string(services::mqueue::View(message)));
    return Ok();
  }
  Result<std::shared_ptr<MessageQueueSubscription>> Subscribe(const Context&, const std::string& topic,
                                                              const std::string&, const std::string&,
                                                              uint64_t) override {
    std::lock_guard lock(q_->mu_);
    // Attempts include the planned failures; subscriptions_ below counts successes only.
    ++q_->subscribeAttempts_;
    if (!q_->subscribeFailures_.empty()) {
      Error err = q_->subscribeFailures_.front();
      q_->subscribeFailures_.pop_front();
      return Failure(err);
    }
    ++q_->subscriptions_;
    // Starts after the topic's committed offset, not after the last delivery. If 1 to 3 were
    // delivered and 2 was committed, the new subscription delivers 3 again.
    return std::make_shared<ScriptedSubscription>(q_, topic, q_->generation_, q_->topics_[topic].committed + 1);
  }

 private:
  std::shared_ptr<ScriptedQueue> q_;
};

// shared_from_this requires that the queue is already owned by a shared_ptr.
std::shared_ptr<services::mqueue::MessageQueueConnection> ScriptedQueue::Connect() {
  std::lock_guard lock(mu_);
  ++connections_;
  return std::make_shared<ScriptedConnection>(shared_from_this());
}

Result<void> ScriptedQueue::RenewTokens(const Context&) {
  std::lock_guard lock(mu_);
  // Failed renewals count too. Unlike the planned failures, the error is not used up: it stays
  // until SetRenewError replaces it.
  ++renewals_;
  if (renewError_) return Failure(renewError_);
  return Ok();
}

int64_t ScriptedQueue::Push(const std::string& topic, std::string message) {
  Event fire;
  int64_t offset;
  {
    std::lock_guard lock(mu_);
    auto& t = topics_[topic];
    t.messages.push_back(std::move(message));
    // The size after the append is the message's offset, so the first message of a topic gets 1.
    offset = static_cast<int64_t>(t.messages.size());
    // A fired event stays behind with those who already hold it; later waiters get the fresh one
    // and do not wake at once.
    fire = std::exchange(arrived_, Event());
  }
  // Fired outside the lock, because the woken Next takes mu_ straight away.
  fire.Fire();
  return offset;
}

// Needs no wake-up, unlike FailNext, since Subscribe does not wait for events.
void ScriptedQueue::FailSubscribe(Error err, int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) subscribeFailures_.push_back(err);
}

// Wakes blocked subscriptions, so a planned error reaches a Next that is already waiting.
void ScriptedQueue::FailNext(Error err, int n) {
  Event fire;
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) nextFailures_.push_back(err);
    fire = std::exchange(arrived_, Event());
  }
  fire.Fire();
}

void ScriptedQueue::CloseSubscriptions() {
  Event fire;
  {
    std::lock_guard lock(mu_);
    // Subscriptions opened before this step no longer match and fail; those opened later take the
    // new number and work. Messages and committed offsets stay, so a new subscription resumes
    // after the last commit.
    ++generation_;
    fire = std::exchange(arrived_, Event());
  }
  fire.Fire();
}

void ScriptedQueue::SetRenewError(Error err) {
  std::lock_guard lock(mu_);
  renewError_ = std::move(err);
}

int ScriptedQueue::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
int ScriptedQueue::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}
int ScriptedQueue::SubscribeAttempts() const {
  std::lock_guard lock(mu_);
  return subscribeAttempts_;
}
int ScriptedQueue::Renewals() const {
  std::lock_guard lock(mu_);
  return renewals_;
}
std::vector<int64_t> ScriptedQueue::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}
int64_t ScriptedQueue::Committed(const std::string& topic) const {
  std::lock_guard lock(mu_);
  // find leaves the map unchanged, as a const method must; a topic not yet seen gives 0.
  auto it = topics_.find(topic);
  return it == topics_.end() ? 0 : it->second.committed;
}
int ScriptedQueue::FailedFetches() const {
  std::lock_guard lock(mu_);
  return failedFetches_;
}
int ScriptedQueue::Deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

// n is a total since the queue was made, not since this call: after 3 fetches, waiting for 2 more
// takes n = 5. It polls because arrived_ fires when something can be fetched, not when it has
// been. The count is checked before the time, so a limit of 0 still looks once.
bool ScriptedQueue::AwaitFetches(int n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (failedFetches_ + deliveries_ >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vivodareze::tasks::shard::testing
